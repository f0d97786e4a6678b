EXTENSION  = zorovudi
EXTVERSION = 1.2

MODULE_big = zorovudi
OBJS = src/zorovudi.o src/sql_frame.o src/sql_extract.o src/sql_values.o src/sql_call.o \
       src/mv_locate.o src/mv_convert.o src/mv_values.o src/call_request.o src/mq_call.o src/mq_queues.o

# Changing records.
OBJS += src/sql_edit.o src/mv_edit.o src/mv_notation.o

# Typed rows from a record.
OBJS += src/mv_scan.o src/mv_split.o src/sql_rows.o

# The call bridge in operation.
OBJS += src/sql_call_bridge.o src/sql_call_channels.o src/sql_call_reset.o \
        src/mq_identity.o src/mq_segment.o src/mq_lock.o src/mq_transfer.o src/mq_inspect.o \
        src/mq_wake.o src/mq_trust.o src/mq_channel_file.o
# Reading and writing records by hand.
OBJS += src/sql_show.o src/mv_show.o
DATA = sql/zorovudi--1.0.sql sql/zorovudi--1.0--1.1.sql sql/zorovudi--1.1--1.2.sql sql/zorovudi--1.2.sql

# The magic block names the version (PostgreSQL 18 and later).
PG_CPPFLAGS += -DZOROVUDI_VERSION=\"$(EXTVERSION)\"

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
$(OBJS): $(wildcard src/*.h)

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
