#!/usr/bin/env bash
# Builds the programs against a local target directory and sends one upload
# through upload-priv, printing the program's response.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh
target="$root/build/demo/target"
mkdir -p "$target"
cmake -S . -B build/demo -DUPLOAD_TARGET_DIR="$target" -DUPLOAD_BUILD_TESTS=OFF >/dev/null
cmake --build build/demo -j "$(nproc)" >/dev/null

boundary=DemoBoundary7MA4YWxkTrZu0gW
body=$(mktemp)
trap 'rm -f "$body"' EXIT
printf -- '--%s\r\nContent-Disposition: form-data; name="sessionid"\r\n\r\ndemo\r\n' "$boundary" >"$body"
printf -- '--%s\r\nContent-Disposition: form-data; name="filedata"; filename="demo.key"\r\n' "$boundary" >>"$body"
printf 'Content-Type: application/octet-stream\r\n\r\n-----BEGIN PRIVATE KEY-----\ndemo\n-----END PRIVATE KEY-----\n\r\n--%s--\r\n' "$boundary" >>"$body"

CONTENT_TYPE="multipart/form-data; boundary=$boundary" CONTENT_LENGTH=$(stat -c %s "$body") \
    build/demo/bin/upload-priv <"$body"
echo "--- $target/8021x-priv ($(stat -c %a "$target/8021x-priv")):"
cat "$target/8021x-priv"
