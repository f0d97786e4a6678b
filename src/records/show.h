// The shown form of a record: readable text that reaches a client intact.
// The marks are written ^ (field), ] (value) and \ (subvalue); the bytes that
// would not reach a client as they are, ~ and the three characters of the
// marks are written ~ and two hexadecimal digits (~5E is a ^ that is
// content, ~0A a line feed, ~FB the byte FB). Every other byte stands for
// itself, so a record without marks or odd bytes shows as it is.
#ifndef ZOROVUDI_RECORDS_SHOW_H
#define ZOROVUDI_RECORDS_SHOW_H

#include "pure/no_server_headers.h"

#include <cstdint>

constexpr char kShownField = '^';
constexpr char kShownValue = ']';
constexpr char kShownSubvalue = '\\';
constexpr char kShownEscape = '~';

// Which bytes above 0x7F pass as they are. A database in UTF8 sends valid
// UTF-8 to any client encoding that holds its characters; in SQL_ASCII and the
// other encodings a byte above 0x7F can be refused or changed on its way to a
// client (a SQL_ASCII server checks outgoing text against a UTF8 client
// encoding), so every one is escaped. Control bytes (0x00 to 0x1F and 0x7F)
// are escaped in both.
enum class MvShowHighBytes { escaped, utf8 };

// The length of the shown form of data[0, n): at most 3 n.
int64_t mvShownLength(const char *data, int32_t n, MvShowHighBytes high);

// Writes the shown form to out, which holds mvShownLength bytes.
void mvWriteShown(const char *data, int32_t n, MvShowHighBytes high, char *out);

// Reading a shown form back: ^ ] \ become the marks, ~ and two hexadecimal
// digits (either case) the byte they give, anything else itself.
struct MvParsed {
    bool ok;
    int32_t length;      // of the record, when ok
    int32_t errorOffset; // of the ~ that starts a malformed escape, when not
};

// Checks the shown form and gives the record's length, or the first
// malformed escape (a ~ not followed by two hexadecimal digits).
MvParsed mvParsedLength(const char *shown, int32_t n);

// Writes the record of a shown form that mvParsedLength accepted.
void mvWriteParsed(const char *shown, int32_t n, char *out);

#endif
