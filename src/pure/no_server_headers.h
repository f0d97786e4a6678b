// Every header of the pure C++ layers (src/records, src/queue, src/call,
// src/convert) includes this first. The server's headers define macros over
// ordinary names (snprintf, printf, gettext, Max, ...) that would rewrite the
// layers' inline code, and bring C declarations the layers must not come to
// depend on: the frame (src/pg) includes the layers' headers before the
// server's, and the compiler holds it to that. No include guard: the check
// is made at every inclusion.
//
// c.h is under every server header (postgres.h, postgres_fe.h); fmgr.h and
// pg_config.h are the ones that can come without it.
#if defined(C_H) || defined(FMGR_H) || defined(PG_VERSION_NUM)
#error "a header of the pure C++ layers is included after a server header: include it before them"
#endif
