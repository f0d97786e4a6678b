/*
 * Reads a conversion's text into its parsed form, and writes that form back as canonical text. The
 * parser trims white space, takes a lower-case name and lets it choose how the rest is read. One
 * cursor is passed down through the parsing functions, and a step that does not find what it
 * expects ends the parse with a sentence for the user. Null means success; after anything else the
 * output may be half filled. The writer uses the same grammar but leaves defaults out, so
 * different spellings of one conversion come out alike.
 */
#include "convert/conversion.h"

#include <cstring>

namespace {

const char *const kUnknown = "A conversion is decimal(N), date, date(FORMAT), time, time(hh:mm), upper, lower, "
                             "substr(START,LENGTH) or group(C,N), written in lower case.";

bool isSpace(char c)
{
    // Plain comparisons keep the answer independent of the locale, and a byte above 127 is simply
    // not a space.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A cursor over the conversion's text.
struct Reader {
    const char *text;
    // The end as an offset from text, not the count of bytes left; at never passes it.
    int32_t length;
    int32_t at;

    bool done() const { return at == length; }
    char peek() const { return at < length ? text[at] : '\0'; }
    bool take(char c)
    {
        // At the end peek gives a zero byte, which the text could also hold, so done() is asked
        // too: otherwise take of a zero byte could step past the end.
        if (peek() != c || done())
            return false;
        ++at;
        return true;
    }
    bool takeWord(const char *word)
    {
        const int32_t n = static_cast<int32_t>(std::strlen(word));
        // The length is compared first, so memcmp stays within the text. On a mismatch the cursor
        // does not move, which lets callers try one word after another.
        if (length - at < n || std::memcmp(text + at, word, n) != 0)
            return false;
        at += n;
        return true;
    }
    // A lower-case name, ended by anything else.
    int32_t name(const char **start)
    {
        *start = text + at;
        const int32_t from = at;
        while (!done() && text[at] >= 'a' && text[at] <= 'z')
            ++at;
        return at - from;
    }
    // Digits, as a number from low to high.
    bool number(int32_t low, int32_t high, int32_t *out)
    {
        const int32_t from = at;
        int64_t value = 0;
        while (!done() && text[at] >= '0' && text[at] <= '9') {
            value = value * 10 + (text[at] - '0');
            // Checked after each digit, so value stays at most 10 * high + 9 and cannot overflow,
            // however many digits follow. The cursor may already have moved when this fails, so
            // callers give up instead of trying another reading.
            if (value > high)
                return false;
            ++at;
        }
        // No digits at all is a failure even when low is 0. Leading zeros are accepted: 007 reads
        // as 7.
        if (at == from || value < low)
            return false;
        *out = static_cast<int32_t>(value);
        return true;
    }
};

bool named(const char *start, int32_t n, const char *name)
{
    // The lengths must match as well, so neither "dat" nor "dates" passes for "date".
    return static_cast<int32_t>(std::strlen(name)) == n && std::memcmp(start, name, n) == 0;
}

const char *parseDecimal(Reader *r, MvConversion *out)
{
    const char *const kNumber = "decimal(N) takes a number of decimals N from 0 to 18.";
    const char *const kOptions =
        "decimal(N) may be followed by scale(S), thousands(C) and sign(after), each once and split by spaces.";
    if (!r->take('(') || !r->number(0, kMaxDecimals, &out->decimals) || !r->take(')'))
        return kNumber;
    // These record that an option was given, which its value cannot show: a second scale(0) is
    // refused although out->scale is still 0.
    bool scale = false;
    bool thousands = false;
    bool sign = false;
    while (!r->done()) {
        // An option needs white space before it, so decimal(2)scale(1) is refused. White space at
        // the very end was already trimmed by mvParseConversion, so an option must follow.
        if (!isSpace(r->peek()))
            return kOptions;
        while (isSpace(r->peek()) && !r->done())
            r->at++;
        if (r->takeWord("scale(")) {
            if (scale || !r->number(0, kMaxDecimals, &out->scale) || !r->take(')'))
                return "scale(S) takes a further number of stored decimals S from 0 to 18, once.";
            scale = true;
        } else if (r->takeWord("thousands(")) {
            // A space is a valid separator although spaces also split the options: thousands( ) is
            // consumed whole before the loop looks for white space again.
            const char c = r->peek();
            if (thousands || (c != ',' && c != '\'' && c != '_' && c != ' ') || r->done())
                return "thousands(C) takes one separator, once: a comma, an apostrophe, an underscore or a space.";
            r->at++;
            if (!r->take(')'))
                return "thousands(C) takes one separator, once: a comma, an apostrophe, an underscore or a space.";
            out->thousands = c;
            thousands = true;
        } else if (r->takeWord("sign(")) {
            if (sign)
                return kOptions;
            // The closing parenthesis is part of the word, so "sign(after" without it fails.
            // sign(before) changes nothing in the result but still counts as the one sign option.
            if (r->takeWord("after)"))
                out->signAfter = true;
            else if (!r->takeWord("before)"))
                return "sign(after) shows a minus sign after the number; sign(before), the default, before it.";
            sign = true;
        } else {
            return kOptions;
        }
    }
    return nullptr;
}

const char *parseDateFormat(Reader *r, MvConversion *out)
{
    const char *const kFormat = "A date format holds yyyy, a month (mm, mon, Mon or MON) and dd, each once, and "
                                "the separators space - / . and comma.";
    const char *const kLong = "A date format is at most 24 characters.";
    int years = 0;
    int months = 0;
    int days = 0;
    const int32_t begin = r->at;
    while (!r->take(')')) {
        if (r->done())
            return "The date format has no closing parenthesis.";
        // Tested before the item is stored, so the array cannot overflow; itemCount starts at 0
        // because mvParseConversion cleared the structure.
        if (out->itemCount == kMaxDateFormat)
            return kLong;
        MvDateItem item{MvDateItemKind::literal, MvNameCase::lower, 0};
        if (r->takeWord("yyyy")) {
            item.kind = MvDateItemKind::year;
            ++years;
        } else if (r->takeWord("mm")) {
            item.kind = MvDateItemKind::month;
            ++months;
        } else if (r->takeWord("dd")) {
            item.kind = MvDateItemKind::day;
            ++days;
        } else if (r->takeWord("mon") || r->takeWord("Mon") || r->takeWord("MON")) {
            item.kind = MvDateItemKind::monthName;
            // takeWord has moved past the name, so its three letters lie just behind the cursor. A
            // small first letter means mon, a small second letter Mon, and otherwise it was MON.
            const char *name = r->text + r->at - 3;
            item.nameCase = name[0] == 'm'   ? MvNameCase::lower
                            : name[1] == 'o' ? MvNameCase::capital
                                             : MvNameCase::upper;
            ++months;
        } else {
            const char c = r->peek();
            if (c != ' ' && c != '-' && c != '/' && c != '.' && c != ',')
                return kFormat;
            item.literal = c;
            r->at++;
        }
        out->items[out->itemCount++] = item;
    }
    // A field is one item but several bytes, so the limit on items does not bound the text: yyyy,
    // mm, dd and 20 separators are 23 items but 28 bytes, refused here. The cursor is already past
    // the parenthesis, hence the -1.
    if (r->at - 1 - begin > kMaxDateFormat)
        return kLong;
    // Both mm and the month names count as months, so a format with mm and mon together is
    // refused. An empty date() ends here too, with all counts 0.
    if (years != 1 || months != 1 || days != 1)
        return kFormat;
    return nullptr;
}

void defaultDateFormat(MvConversion *out)
{
    const MvDateItem items[5] = {{MvDateItemKind::year, MvNameCase::lower, 0},
                                 {MvDateItemKind::literal, MvNameCase::lower, '-'},
                                 {MvDateItemKind::month, MvNameCase::lower, 0},
                                 {MvDateItemKind::literal, MvNameCase::lower, '-'},
                                 {MvDateItemKind::day, MvNameCase::lower, 0}};
    // Only the items and their count are set; the kind is left to the caller.
    out->itemCount = 5;
    std::memcpy(out->items, items, sizeof items);
}

bool isDefaultDateFormat(const MvConversion &c)
{
    MvConversion d{};
    defaultDateFormat(&d);
    if (c.itemCount != d.itemCount)
        return false;
    // nameCase need not be compared: the default has no month name, so a format with one already
    // differs in kind.
    for (int32_t i = 0; i < c.itemCount; ++i)
        if (c.items[i].kind != d.items[i].kind || c.items[i].literal != d.items[i].literal)
            return false;
    return true;
}

const char *parseBody(Reader *r, const char *name, int32_t n, MvConversion *out)
{
    if (named(name, n, "decimal")) {
        out->kind = MvConversionKind::decimal;
        return parseDecimal(r, out);
    }
    if (named(name, n, "date")) {
        out->kind = MvConversionKind::date;
        // A bare date takes the default format, while an opening parenthesis commits to reading
        // one.
        if (!r->take('(')) {
            defaultDateFormat(out);
            return nullptr;
        }
        return parseDateFormat(r, out);
    }
    if (named(name, n, "time")) {
        out->kind = MvConversionKind::time;
        // Set before the forms are told apart, so time and time(hh:mm:ss) parse to the same thing
        // and are both written back as time.
        out->seconds = true;
        if (!r->take('('))
            return nullptr;
        if (r->takeWord("hh:mm:ss)"))
            return nullptr;
        if (r->takeWord("hh:mm)")) {
            out->seconds = false;
            return nullptr;
        }
        return "time shows hh:mm:ss; time(hh:mm) shows hours and minutes.";
    }
    if (named(name, n, "upper") || named(name, n, "lower")) {
        out->kind = named(name, n, "upper") ? MvConversionKind::upper : MvConversionKind::lower;
        return nullptr;
    }
    if (named(name, n, "substr")) {
        out->kind = MvConversionKind::substr;
        // The steps run left to right and stop at the first that fails. START is at least 1, but a
        // LENGTH of 0 is accepted.
        if (!r->take('(') || !r->number(1, INT32_MAX, &out->start) || !r->take(',') ||
            !r->number(0, INT32_MAX, &out->count) || !r->take(')'))
            return "substr(START,LENGTH) takes the first character START from 1 and a LENGTH from 0.";
        return nullptr;
    }
    if (named(name, n, "group")) {
        out->kind = MvConversionKind::group;
        const char *const kGroup = "group(C,N) takes a separator C, one character, and the group N from 1; "
                                   "group(C,N,COUNT) takes COUNT groups from the N-th.";
        // The separator is taken by position, so any printable ASCII character will do, even a
        // comma or a parenthesis: group(,,2) cuts at commas and takes the second group.
        if (!r->take('(') || r->done() || r->peek() < ' ' || r->peek() > '~')
            return kGroup;
        out->separator = r->text[r->at++];
        // The count when COUNT is left out; the optional third number below overwrites it.
        out->count = 1;
        if (!r->take(',') || !r->number(1, INT32_MAX, &out->start))
            return kGroup;
        // Without a second comma the count stays 1; with one, a number must follow, so group(*,2,)
        // is refused.
        if (r->take(',') && !r->number(1, INT32_MAX, &out->count))
            return kGroup;
        if (!r->take(')'))
            return kGroup;
        return nullptr;
    }
    return kUnknown;
}

// Appends to a bounded text.
struct Writer {
    char *out;
    int32_t length;

    void put(char c)
    {
        // What goes beyond kMaxConversionText is dropped, which leaves the last byte of the buffer
        // for the terminating zero.
        if (length < kMaxConversionText)
            out[length++] = c;
    }
    void put(const char *s)
    {
        while (*s != '\0')
            put(*s++);
    }
    void number(int32_t value)
    {
        char digits[12];
        int n = 0;
        // Digits come out lowest first and are put in reverse: 18 is gathered as 8, 1. The body
        // runs once even for 0, which gives "0". The value must not be negative; the ten digits of
        // INT32_MAX fit.
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value > 0);
        while (n > 0)
            put(digits[--n]);
    }
};

} // namespace

const char *mvParseConversion(const char *text, int32_t length, MvConversion *out)
{
    // Zero is the meaning of an option not given: no scale, no thousands separator, sign before
    // the number. The parsing functions set only what the text names.
    std::memset(out, 0, sizeof *out);
    int32_t end = length;
    while (end > 0 && isSpace(text[end - 1]))
        --end;
    int32_t begin = 0;
    while (begin < end && isSpace(text[begin]))
        ++begin;
    // The trimmed end is passed as the length and begin as the position, both offsets from the
    // untrimmed text.
    Reader r{text, end, begin};
    const char *name;
    const int32_t n = r.name(&name);
    // A capital letter does not start a name, so "DATE" ends here with the list of conversions.
    if (n == 0)
        return kUnknown;
    const char *why = parseBody(&r, name, n, out);
    // parseDecimal reads on to the end for its options, but the other kinds stop after their own
    // form, so "upper x" or "date(yyyy-mm-dd) x" is caught here.
    if (why == nullptr && !r.done())
        return out->kind == MvConversionKind::decimal ? kUnknown : "Nothing may follow this conversion.";
    return why;
}

int32_t mvFormatConversion(const MvConversion &c, char out[kConversionTextBufferSize])
{
    Writer w{out, 0};
    switch (c.kind) {
    case MvConversionKind::decimal:
        w.put("decimal(");
        w.number(c.decimals);
        w.put(')');
        // A scale of 0 is the same as none, so "decimal(2) scale(0)" comes back as "decimal(2)".
        if (c.scale > 0) {
            w.put(" scale(");
            w.number(c.scale);
            w.put(')');
        }
        if (c.thousands != 0) {
            w.put(" thousands(");
            w.put(c.thousands);
            w.put(')');
        }
        if (c.signAfter)
            w.put(" sign(after)");
        break;
    case MvConversionKind::date:
        w.put("date");
        // A default format spelled out is shortened: date(yyyy-mm-dd) is written as date.
        if (!isDefaultDateFormat(c)) {
            // Indexed by MvNameCase, so the order must stay that of its enumerators.
            static const char *const kNames[3] = {"mon", "Mon", "MON"};
            w.put('(');
            for (int32_t i = 0; i < c.itemCount; ++i) {
                const MvDateItem &item = c.items[i];
                switch (item.kind) {
                case MvDateItemKind::year:
                    w.put("yyyy");
                    break;
                case MvDateItemKind::month:
                    w.put("mm");
                    break;
                case MvDateItemKind::monthName:
                    w.put(kNames[static_cast<int>(item.nameCase)]);
                    break;
                case MvDateItemKind::day:
                    w.put("dd");
                    break;
                case MvDateItemKind::literal:
                    w.put(item.literal);
                    break;
                }
            }
            w.put(')');
        }
        break;
    case MvConversionKind::time:
        w.put(c.seconds ? "time" : "time(hh:mm)");
        break;
    case MvConversionKind::upper:
        w.put("upper");
        break;
    case MvConversionKind::lower:
        w.put("lower");
        break;
    case MvConversionKind::substr:
        w.put("substr(");
        w.number(c.start);
        w.put(',');
        w.number(c.count);
        w.put(')');
        break;
    case MvConversionKind::group:
        w.put("group(");
        w.put(c.separator);
        w.put(',');
        w.number(c.start);
        // A count of 1 is what the parser assumes, so group(*,2,1) is written as group(*,2).
        if (c.count != 1) {
            w.put(',');
            w.number(c.count);
        }
        w.put(')');
        break;
    }
    out[w.length] = '\0';
    return w.length;
}

bool mvConversionWritable(const MvConversion &c)
{
    return c.kind != MvConversionKind::substr && c.kind != MvConversionKind::group;
}
