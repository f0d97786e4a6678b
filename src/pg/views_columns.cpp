#include "convert/conversion.h"
#include "records/write.h"

#include "convert.h"
#include "views_columns.h"

extern "C" {
#include "parser/parse_type.h"
#include "parser/scansup.h"
}

#include <cstring>

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The characters of an identifier that is not quoted, as the server's
// scanner takes them: a letter, an underscore or a byte of a multibyte
// character first, then digits and dollar signs too.
bool identifierStart(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}

bool identifierPart(unsigned char c)
{
    return identifierStart(c) || (c >= '0' && c <= '9') || c == '$';
}

void refuseDefinition(const char *definition, const char *why)
{
    ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("invalid column \"%s\"", definition),
                    errdetail("%s", why),
                    errhint("A column is written \"name type position\", as 'born date 4' or "
                            "'\"Phone 1\" varchar(20) 2.1'.")));
}

// Reads the name at definition[*at]: a quoted identifier ("" stands for a quote),
// or an identifier folded to lower case. Leaves *at after it.
const char *readName(const char *definition, int *at)
{
    const char *from = definition + *at;
    if (*from == '"') {
        char *name = static_cast<char *>(palloc(std::strlen(from) + 1));
        int length = 0;
        const char *p = from + 1;
        while (true) {
            if (*p == '\0')
                refuseDefinition(definition, "Its quoted name has no closing quote.");
            if (*p == '"') {
                if (p[1] != '"')
                    break;
                ++p;
            }
            name[length++] = *p++;
        }
        name[length] = '\0';
        if (length == 0)
            refuseDefinition(definition, "Its quoted name is empty.");
        *at = static_cast<int>(p + 1 - definition);
        truncate_identifier(name, length, true);
        return name;
    }
    if (!identifierStart(static_cast<unsigned char>(*from)))
        refuseDefinition(definition, "Its name is neither an identifier nor a quoted identifier.");
    int length = 1;
    while (identifierPart(static_cast<unsigned char>(from[length])))
        ++length;
    *at += length;
    return downcase_truncate_identifier(from, length, true);
}

// The end of the word at definition[at]: the next white space outside
// double quotes and brackets of any kind.
int wordEnd(const char *definition, int at)
{
    bool quoted = false;
    int depth = 0;
    for (; definition[at] != '\0'; ++at) {
        const char c = definition[at];
        if (c == '"')
            quoted = !quoted;
        else if (quoted)
            continue;
        else if (c == '(' || c == '[')
            ++depth;
        else if ((c == ')' || c == ']') && depth > 0)
            --depth;
        else if (depth == 0 && isSpace(c))
            break;
    }
    return at;
}

} // namespace

const char *positionText(MvPosition p)
{
    switch (mvPositionDepth(p)) {
    case 0:
        return "0";
    case 1:
        return psprintf("%d", p.field);
    case 2:
        return psprintf("%d.%d", p.field, p.value);
    default:
        return psprintf("%d.%d.%d", p.field, p.value, p.subvalue);
    }
}

ViewColumn readViewColumn(const char *definition, SpecConversion conversions)
{
    ViewColumn column{};
    int at = 0;
    while (isSpace(definition[at]))
        ++at;
    column.name = readName(definition, &at);
    if (!isSpace(definition[at]))
        refuseDefinition(definition, "Its name is not followed by a space.");

    // The type runs up to the first word that is a position.
    while (isSpace(definition[at]))
        ++at;
    const int typeStart = at;
    int typeEnd = at;
    int positionStart = -1;
    int positionEnd = -1;
    MvPosition position;
    while (definition[at] != '\0') {
        const int end = wordEnd(definition, at);
        if (mvParsePosition(definition + at, end - at, &position)) {
            positionStart = at;
            positionEnd = end;
            break;
        }
        typeEnd = end;
        at = end;
        while (isSpace(definition[at]))
            ++at;
    }
    if (typeEnd == typeStart || (positionStart < 0 && wordEnd(definition, typeStart) == typeEnd))
        refuseDefinition(definition, "It needs a name, a type and a position.");
    if (positionStart < 0)
        refuseDefinition(definition, "It has no position after its type: one to three dot-separated integers from 0 "
                                     "to 2147483647.");
    column.position = mvCanonicalPosition(position);

    // What follows the position is its conversion.
    at = positionEnd;
    while (isSpace(definition[at]))
        ++at;
    column.writable = true;
    if (definition[at] != '\0') {
        if (conversions == SpecConversion::refused)
            ereport(ERROR,
                    (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                     errmsg("column \"%s\" has a conversion, which kavrin_create_view does not take yet", definition)));
        MvConversion *conversion = static_cast<MvConversion *>(palloc(sizeof(MvConversion)));
        *conversion = readConversion(definition + at, static_cast<int32>(std::strlen(definition + at)));
        column.conversion = conversion;
        column.writable = mvConversionWritable(*conversion);
    }

    // The server's own reading of a type name, which takes nothing else.
    const char *type = pnstrdup(definition + typeStart, typeEnd - typeStart);
#if PG_VERSION_NUM >= 160000
    parseTypeString(type, &column.type, &column.typmod, nullptr);
#else
    parseTypeString(type, &column.type, &column.typmod, false);
#endif
    return column;
}

const char *positionAndConversionText(const ViewColumn &column)
{
    if (column.conversion == nullptr)
        return positionText(column.position);
    return psprintf("%s %s", positionText(column.position), conversionText(*column.conversion));
}
