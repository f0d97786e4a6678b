EXTENSION  = zorovudi
EXTVERSION = 1.0

MODULE_big = zorovudi
OBJS = src/zorovudi.o src/mv_locate.o src/mv_convert.o
DATA = sql/zorovudi--$(EXTVERSION).sql

PG_CXXFLAGS += -std=c++17 -Wall -Wextra -Wno-unused-parameter -Werror
SHLIB_LINK  += -lstdc++ -lrt -lpthread

TESTS        = $(wildcard test/sql/*.sql)
REGRESS      = $(patsubst test/sql/%.sql,%,$(TESTS))
REGRESS_OPTS = --inputdir=test --load-extension=$(EXTENSION) --encoding=SQL_ASCII --no-locale

PG_CONFIG ?= pg_config
PGXS := $(shell $(PG_CONFIG) --pgxs)
include $(PGXS)

# JIT bitcode is compiled by clang with flags of its own.
BITCODE_CXXFLAGS += -std=c++17
