#!/usr/bin/env bash
# Fuzzes the reader's entries with libFuzzer and the sanitizers, in a clang
# build of its own (build-fuzz/), each target for a bounded time.
#   scripts/fuzz.sh [seconds per target, default 600] [targets, default "csv xlsx hoja zip xml"]
# The corpus grows in build-fuzz/corpus/<target>; findings land in
# build-fuzz/hallazgos/<target>. Seeds: the test fixtures under tests/import/
# (for xml, every XML part of the test workbooks). TRABAJOS=n sets the build
# jobs and, for xml, the fuzzing jobs (at most 3 of them).
set -euo pipefail
cd "$(dirname "$0")/.."
segundos=${1:-600}
objetivos=${2:-"csv xlsx hoja zip xml"}
trabajos=${TRABAJOS:-6}

CC=clang-14 CXX=clang++-14 cmake -G Ninja -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" \
  -DORVELA_FUZZ=ON -DORVELA_TESTS=OFF -DORVELA_BENCH=OFF >/dev/null
for o in $objetivos; do cmake --build build-fuzz -j "$trabajos" --target "fuzz_$o"; done

for o in $objetivos; do
  corpus=build-fuzz/corpus/$o
  semillas=build-fuzz/semillas/$o
  hallazgos=build-fuzz/hallazgos/$o
  mkdir -p "$corpus" "$semillas" "$hallazgos"
  case $o in
    csv) patron='.*\.\(csv\|txt\|tsv\)$' ;;
    xlsx | zip) patron='.*\.xlsx$' ;;
    hoja | xml) patron='' ;;
  esac
  if [ -n "$patron" ]; then
    find tests/import -type f -regex "$patron" -exec cp -t "$semillas" {} + 2>/dev/null || true
  elif [ "$o" = xml ]; then
    # Every XML part of each test workbook, after a byte that picks the chunk sizes.
    find tests/import -type f -name '*.xlsx' | while read -r f; do
      unzip -Z1 "$f" | grep -E '\.(xml|rels)$' | while read -r m; do
        # unzip takes brackets in a name as a pattern: escaped, each stands for itself.
        { printf '\001'; unzip -p "$f" "$(printf '%s' "$m" | sed 's/[][]/\\&/g')"; } \
          > "$semillas/$(basename "$f" .xlsx)-$(echo "$m" | tr '/[]' '___')"
      done
    done
    printf '\000<?xml version="1.0" encoding="ISO-8859-1"?><a b="\351">\361</a>' > "$semillas/latin1"
    printf '\002\377\376<\000a\000 \000b\000=\000"\000\361\000"\000/\000>\000' > "$semillas/utf16"
    printf '\003<a xmlns="urn:a" xmlns:p="urn:p"><p:b p:c="1&#10;&amp;"><![CDATA[x]]><!--c--><?p d?></p:b></a>' > "$semillas/ns"
  else
    # Shared strings, styles and first sheet of each test workbook, split by NUL.
    find tests/import -type f -name '*.xlsx' | while read -r f; do
      { unzip -p "$f" xl/sharedStrings.xml; printf '\0'; unzip -p "$f" xl/styles.xml; printf '\0'
        unzip -p "$f" xl/worksheets/sheet1.xml; } > "$semillas/$(basename "$f" .xlsx).hoja" 2>/dev/null || true
    done
  fi
  extra=()
  if [ "$o" = xml ]; then
    n=$((trabajos < 3 ? trabajos : 3))
    extra=(-dict="../../../fuzz/xml.dict" -jobs="$n" -workers="$n")
  fi
  echo "== fuzz_$o durante $segundos s"
  (cd "$hallazgos" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "../../fuzz/fuzz_$o" -max_total_time="$segundos" -rss_limit_mb=2048 -max_len=262144 -timeout=20 \
      -print_final_stats=1 "${extra[@]}" "../../../$corpus" "../../../$semillas")
done
