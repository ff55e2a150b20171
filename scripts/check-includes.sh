#!/usr/bin/env bash
# Fails when a file includes a project header from a layer it may not use
# (docs/architecture.md, "What may include what").
set -euo pipefail
cd "$(dirname "$0")/.."
allowed() { # folder -> the folders its files may include
  case $1 in
    platform) echo "platform oxjob" ;;
    jobclient) echo "jobclient platform oxjob" ;;
    jobtypes) echo "jobtypes jobclient platform oxjob" ;;
    common) echo "common jobclient platform oxjob" ;;
    registration) echo "registration common jobtypes jobclient platform oxjob" ;;
    cache) echo "cache platform" ;;
    peers) echo "peers platform jobclient jobtypes common registration oxjob" ;;
    *) echo "*" ;;
  esac
}
status=0
for dir in platform jobclient jobtypes common registration cache peers; do
  ok=" $(allowed $dir) "
  while IFS=: read -r file line text; do
    inc=${text#*\"}
    inc=${inc%%\"*}
    top=${inc%%/*}
    [[ $inc == */* ]] || continue  # a header of the same folder, by its bare name
    if [[ $ok != *" $top "* ]]; then
      echo "$file:$line: $dir/ may not include $inc"
      status=1
    fi
  done < <(git ls-files "$dir" | grep -E '\.(cpp|h)$' | xargs grep -n '^#include "' || true)
done
exit $status
