#!/usr/bin/env bash
# What PostgreSQL statements sent unnamed (DB_PREPARED=false) cost against prepared ones, on
# the roles list: see bench/roles_list.sh --unnamed. Not a test.
#   bench/unnamed_statements.sh [seconds] [rows]
exec "$(dirname "$0")/roles_list.sh" --unnamed "$@"
