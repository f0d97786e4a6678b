#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "records/show.h"
#include "readable.h"

namespace {

const MvShowHighBytes kEscaped = MvShowHighBytes::escaped;
const MvShowHighBytes kUtf8 = MvShowHighBytes::utf8;

// Both directions with their input in a buffer of exactly its length and
// their output in one of exactly the length given beforehand, so that the
// sanitizers catch a read or a write past either.
std::string show(const std::string &r, MvShowHighBytes high)
{
    std::unique_ptr<char[]> record(new char[r.size()]);
    r.copy(record.get(), r.size());
    const int64_t length = mvShownLength(record.get(), static_cast<int32_t>(r.size()), high);
    std::unique_ptr<char[]> out(new char[static_cast<size_t>(length)]);
    mvWriteShown(record.get(), static_cast<int32_t>(r.size()), high, out.get());
    return std::string(out.get(), static_cast<size_t>(length));
}

MvParsed parse(const std::string &s, std::string *record)
{
    std::unique_ptr<char[]> shown(new char[s.size()]);
    s.copy(shown.get(), s.size());
    const MvParsed parsed = mvParsedLength(shown.get(), static_cast<int32_t>(s.size()));
    if (parsed.ok) {
        std::unique_ptr<char[]> out(new char[static_cast<size_t>(parsed.length)]);
        mvWriteParsed(shown.get(), static_cast<int32_t>(s.size()), out.get());
        record->assign(out.get(), static_cast<size_t>(parsed.length));
    }
    return parsed;
}

struct ShowCase {
    std::string record;
    const char *escaped; // shown where high bytes are escaped
    const char *utf8;    // shown where valid UTF-8 passes
};

const ShowCase kShowCases[] = {
    {mv("A^B1]B2\\B2b]^^D"), "A^B1]B2\\B2b]^^D", "A^B1]B2\\B2b]^^D"},
    {"", "", ""},
    {"plain text, 12.50 & (x)", "plain text, 12.50 & (x)", "plain text, 12.50 & (x)"},
    // The characters of the marks and the escape, as content.
    {"a^b]c\\d~e", "a~5Eb~5Dc~5Cd~7Ee", "a~5Eb~5Dc~5Cd~7Ee"},
    // Control bytes, the zero byte among them.
    {std::string("\x00\x01\t\n\r\x1f\x7f", 7), "~00~01~09~0A~0D~1F~7F", "~00~01~09~0A~0D~1F~7F"},
    // Content bytes beside the marks.
    {"\xfb\xff\x80", "~FB~FF~80", "~FB~FF~80"},
    // Valid UTF-8 of two, three and four bytes.
    {"Zo\xc3\xab \xe2\x82\xac \xf0\x9f\x98\x80", "Zo~C3~AB ~E2~82~AC ~F0~9F~98~80",
     "Zo\xc3\xab \xe2\x82\xac \xf0\x9f\x98\x80"},
    // Not UTF-8: a lone lead, a lead before ASCII, overlong forms, a
    // surrogate, a code point above U+10FFFF, a lead byte that never starts
    // one, a character cut by the end or by a mark.
    {"\xc3", "~C3", "~C3"},
    {"\xc3(", "~C3(", "~C3("},
    {"\xc0\x80", "~C0~80", "~C0~80"},
    {"\xe0\x80\x80", "~E0~80~80", "~E0~80~80"},
    {"\xed\xa0\x80", "~ED~A0~80", "~ED~A0~80"},
    {"\xf4\x90\x80\x80", "~F4~90~80~80", "~F4~90~80~80"},
    {"\xf5\x80\x80\x80", "~F5~80~80~80", "~F5~80~80~80"},
    {"\xe2\x82", "~E2~82", "~E2~82"},
    {mv("\xe2\x82^\xac"), "~E2~82^~AC", "~E2~82^~AC"},
    // The edges that are valid: U+0080, U+07FF, U+FFFF, U+10FFFF, and the
    // last character before the surrogates.
    {"\xc2\x80\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf\xed\x9f\xbf", "~C2~80~DF~BF~EF~BF~BF~F4~8F~BF~BF~ED~9F~BF",
     "\xc2\x80\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf\xed\x9f\xbf"},
    // A valid character right after an invalid lead.
    {"\xc3\xc3\xab", "~C3~C3~AB", "~C3\xc3\xab"},
};

TEST(MvShow, ShownForms)
{
    for (const ShowCase &c : kShowCases) {
        SCOPED_TRACE(c.escaped);
        EXPECT_EQ(show(c.record, kEscaped), c.escaped);
        EXPECT_EQ(show(c.record, kUtf8), c.utf8);
        std::string back;
        for (const char *shown : {c.escaped, c.utf8}) {
            ASSERT_TRUE(parse(shown, &back).ok) << shown;
            EXPECT_EQ(back, c.record);
        }
    }
}

// What a client receives holds no control byte, and with high bytes escaped
// nothing but ASCII (the UTF-8 it passes is held to the table above).
void expectReachesClients(const std::string &shown, MvShowHighBytes high)
{
    for (size_t i = 0; i < shown.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(shown[i]);
        ASSERT_TRUE(c >= 0x20 && c != 0x7F) << "byte " << i;
        if (high == kEscaped) {
            ASSERT_LT(c, 0x80) << "byte " << i;
        }
    }
}

TEST(MvShow, EveryByteValueRoundTrips)
{
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    for (MvShowHighBytes high : {kEscaped, kUtf8}) {
        const std::string shown = show(all, high);
        expectReachesClients(shown, high);
        std::string back;
        ASSERT_TRUE(parse(shown, &back).ok);
        EXPECT_EQ(back, all);
    }
}

TEST(MvShow, RandomRecordsRoundTrip)
{
    std::mt19937 random(19);
    // Bytes drawn mostly from the marks, the shown characters and UTF-8
    // leads and continuations, so that characters form and break often.
    const std::string alphabet = mv("^]\\") + "^]\\~ aZ0\n\x7f\xc3\xab\xe2\x82\xac\xf0\x9f\xed\xa0\xf4\x90\xff";
    for (int round = 0; round < 2000; ++round) {
        std::string record;
        const int length = static_cast<int>(random() % 40);
        for (int i = 0; i < length; ++i)
            record += random() % 8 == 0 ? static_cast<char>(random() % 256) : alphabet[random() % alphabet.size()];
        for (MvShowHighBytes high : {kEscaped, kUtf8}) {
            const std::string shown = show(record, high);
            expectReachesClients(shown, high);
            std::string back;
            ASSERT_TRUE(parse(shown, &back).ok) << shown;
            ASSERT_EQ(back, record) << shown;
        }
    }
}

TEST(MvShow, ReadingTakesEitherCaseAndRawBytes)
{
    std::string back;
    ASSERT_TRUE(parse("~fe~Fd~fC~41", &back).ok);
    EXPECT_EQ(back, mv("^]\\A"));
    // Bytes that the shown form would escape stand for themselves when given raw.
    ASSERT_TRUE(parse(std::string("a\nb\xfe\x00", 5), &back).ok);
    EXPECT_EQ(back, std::string("a\nb\xfe\x00", 5));
}

struct MalformedCase {
    const char *shown;
    int32_t offset;
};

const MalformedCase kMalformedCases[] = {
    {"~", 0},    {"~4", 0},   {"abc~", 3},   {"ab~4", 2}, {"~G0", 0},       {"~0G", 0},
    {"~~41", 0}, {"~41~", 3}, {"x^y~ 1", 3}, {"~-1", 0},  {"~\xc3\xab", 0},
};

TEST(MvShow, MalformedEscapesAreFoundWhereTheyStart)
{
    for (const MalformedCase &c : kMalformedCases) {
        SCOPED_TRACE(c.shown);
        std::string back;
        const MvParsed parsed = parse(c.shown, &back);
        EXPECT_FALSE(parsed.ok);
        EXPECT_EQ(parsed.errorOffset, c.offset);
    }
}

} // namespace
