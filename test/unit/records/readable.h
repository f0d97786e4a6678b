// Records written readably in tests: ^ field mark, ] value mark, \ subvalue mark.
#ifndef ZOROVUDI_TEST_READABLE_H
#define ZOROVUDI_TEST_READABLE_H

#include <string>

#include "records/marks.h"

inline std::string mv(std::string readable)
{
    for (char &c : readable) {
        if (c == '^')
            c = static_cast<char>(kFieldMark);
        else if (c == ']')
            c = static_cast<char>(kValueMark);
        else if (c == '\\')
            c = static_cast<char>(kSubvalueMark);
    }
    return readable;
}

#endif
