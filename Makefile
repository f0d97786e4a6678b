EXTENSION  = zorovudi
EXTVERSION = 1.4

MODULE_big = zorovudi
# The pure C++ layers (src/records, src/queue, src/call, src/convert) and the
# SQL-callable frame over them (src/pg, the only code that includes server
# headers, a file for each surface).
CORE_DIRS  = src/records src/queue src/call src/convert
CORE_OBJS  = $(patsubst %.cpp,%.o,$(sort $(wildcard $(addsuffix /*.cpp,$(CORE_DIRS)))))
FRAME_OBJS = $(patsubst %.cpp,%.o,$(sort $(wildcard src/pg/*.cpp)))
OBJS       = $(FRAME_OBJS) $(CORE_OBJS)
DATA = sql/zorovudi--1.0.sql sql/zorovudi--1.0--1.1.sql sql/zorovudi--1.1--1.2.sql sql/zorovudi--1.2.sql \
       sql/zorovudi--1.2--1.3.sql sql/zorovudi--1.3.sql sql/zorovudi--1.3--1.4.sql
# The current version's full script is built, not kept: the last released
# full script and the upgrade script after it, so that a new install and an
# upgrade run the same statements.
DATA_built = sql/zorovudi--$(EXTVERSION).sql

# The magic block names the version (PostgreSQL 18 and later).
PG_CPPFLAGS += -DZOROVUDI_VERSION=\"$(EXTVERSION)\" -Isrc

# The server headers use "register", which C++17 dropped.
PG_CXXFLAGS += -std=c++17 -Wall -Wextra -Wno-unused-parameter -Wno-register -Werror
SHLIB_LINK  += -lstdc++ -lrt -lpthread

TESTS        = $(wildcard test/sql/*.sql)
REGRESS      = $(patsubst test/sql/%.sql,%,$(TESTS))
REGRESS_OPTS = --inputdir=test --load-extension=$(EXTENSION) --encoding=SQL_ASCII --no-locale
# Process tests: t/*.pl on PostgreSQL::Test::Cluster, each with clusters of its own.
TAP_TESTS    = 1

# JIT inlining copies functions from the bitcode into a query's code, which
# then calls the functions they call by name in the loaded library: from 16
# PGXS hides every symbol not marked PGDLLEXPORT, and such a query would fail.
override CXXFLAGS_SL_MODULE =

PG_CONFIG ?= pg_config
PGXS := $(shell $(PG_CONFIG) --pgxs)
include $(PGXS)

# PGXS tracks no header dependencies: a changed header rebuilds every object.
$(OBJS): $(wildcard src/*/*.h)

sql/zorovudi--$(EXTVERSION).sql: sql/zorovudi--1.3.sql sql/zorovudi--1.3--$(EXTVERSION).sql
	{ printf '%s\n' '\echo Use "CREATE EXTENSION zorovudi" to load this file. \quit' \
	      '-- Built by make from $^: do not edit.'; \
	  sed 1d sql/zorovudi--1.3.sql; sed 1d sql/zorovudi--1.3--$(EXTVERSION).sql; } >$@

# JIT bitcode is compiled by clang with flags of its own.
BITCODE_CXXFLAGS += -std=c++17 -Wno-register

# The process tests start the reference application server and use the queue tool.
ifdef TAP_TESTS
installcheck: tap-tools
endif
tap-tools:
	$(MAKE) -C server
	$(MAKE) -C test/tools
.PHONY: tap-tools
