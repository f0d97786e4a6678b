// The three marks of a multivalue record (a dynamic array): fields are split
// by the field mark, the values of a field by the value mark, the subvalues of
// a value by the subvalue mark. Every other byte is content.
#ifndef ZOROVUDI_RECORDS_MARKS_H
#define ZOROVUDI_RECORDS_MARKS_H

#include "pure/no_server_headers.h"

constexpr unsigned char kFieldMark = 0xFE;
constexpr unsigned char kValueMark = 0xFD;
constexpr unsigned char kSubvalueMark = 0xFC;

#endif
