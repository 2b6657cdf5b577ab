#!/usr/bin/env bash
# Builds the config codec's libFuzzer target with clang 14 (ASan + UBSan) and runs it.
#
#   scripts/fuzz.sh [seconds]     run for that long (default 60)
#
# Everything goes to <repo>/build/fuzz (or $FUZZ_BUILD_DIR): the binary, a seed corpus made
# here, the corpus the fuzzer grows (kept between runs) and any crash/timeout artifact. Exits
# non-zero on a finding.
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build/fuzz}"
cxx="${FUZZ_CXX:-clang++-14}"
std="-std=c++2b"

mkdir -p "$build/seeds" "$build/corpus"

flags=("$std" -g -O1 -fno-omit-frame-pointer
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
  -Wall -Wextra -I"$root")

# libstdc++ 12's <expected> needs __cpp_concepts >= 202002L (conditionally trivial special
# members), which clang 14 does not provide, so the header comes out empty there. For this
# build only, a minimal stand-in covering what the codec and common/error.h use
# (scripts/compat/expected) is put in front of it. A compiler that handles the real header
# never sees the stand-in.
if ! "$cxx" "$std" -fsyntax-only "$root/scripts/compat/expected_probe.cpp" 2>/dev/null; then
  echo "fuzz: $cxx cannot use the standard library's <expected>; using a minimal stand-in" >&2
  flags+=(-isystem "$root/scripts/compat")
fi

echo "fuzz: building $build/json_fuzz" >&2
"$cxx" "${flags[@]}" "$root/common/utf8.cpp" "$root/common/text.cpp" "$root/config/json_input.cpp" "$root/config/json_codec.cpp" \
  "$root/fuzz/json_fuzz.cpp" -o "$build/json_fuzz"

# Seeds: a few files the reader accepts and a few it must reject.
seed() { printf '%b' "$2" >"$build/seeds/$1"; }
seed empty-record '{\n  "api_key": "",\n  "watch_folders": null\n}'
seed two-folders '{\n  "api_key": "k-1",\n  "watch_folders": [\n    "C:\\\\data",\n    "\\\\\\\\srv\\\\a\\u0026b"\n  ]\n}'
seed empty-list '{"api_key":"k","watch_folders":[]}'
seed top-null 'null'
seed folded-names '{"API_\\u212Aey":"k","watch_folder\xc5\xbf":["a",null],"x":{"y":[1,2.5e3,true]}}'
seed escapes '{"api_key":"\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\\ud800\\udc00x\\u2028<&>"}'
seed bad-utf8-in-string '{"api_key":"\xe2\x82A\xed\xa0\x80\xc0\x80\xff"}'
seed duplicates '{"watch_folders":["a"],"WATCH_FOLDERS":null,"api_key":"a","Api_Key":"b"}'
seed huge-number '{"x":1e999,"api_key":"k"}'
seed bom '\xef\xbb\xbf{}'
seed trailing '{"api_key":"k"} {}'
seed wrong-types '{"api_key":1,"watch_folders":[["a"],{}]}'
seed truncated '{"watch_folders":["a",'
seed truncated-key '{"api_key":"S3CRET-k3y'
seed bad-escape-in-key '{"api_key":"S3CRET\\q"}'
seed nul-after-object '{"api_key":"k"}\x00 junk'
seed nul-in-string '{"api_key":"k\x00"}'
seed nested "$(printf '%.0s[' {1..300})"

cat >"$build/json.dict" <<'EOF'
"api_key"
"watch_folders"
"API_KEY"
"WATCH_FOLDERS"
"\xe2\x84\xaa"
"\xc5\xbf"
"null"
"true"
"false"
"\\u"
"\\ud800"
"\\udc00"
"\\u212a"
"\xef\xbb\xbf"
"1e999"
"\\\\"
EOF

cd "$build"
exec ./json_fuzz -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -max_len=16384 \
  -dict="$build/json.dict" -artifact_prefix="$build/" -print_final_stats=1 \
  "$build/corpus" "$build/seeds"
