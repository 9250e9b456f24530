#!/usr/bin/env bash
# The whole job, end to end, on files made here in a temporary folder:
#   1. tokenize a device node with toke and put it behind a 64-byte PCI header;
#   2. wrap a binary file into FCode tokens with Tokwrap;
#   3. splice them over the placeholder of the FCode program with Imgsplice;
#   4. copy the device ID of another card's image with Pcimend;
# and show what the independent FCode tools detok and romheaders see in the results.
#
# Usage: examples/workflow.sh [build folder of the tools]   (default: build/default of this
# checkout). Needs toke, detok and romheaders (Debian package fcode-utils). Ends with a non-zero
# status as soon as a step fails or a judge disagrees with what the step should have made.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/default}
tokwrap=$build/tokwrap/Tokwrap
imgsplice=$build/imgsplice/Imgsplice
pcimend=$build/pcimend/Pcimend

for tool in "$tokwrap" "$imgsplice" "$pcimend"; do
    [[ -x $tool ]] || {
        echo "$tool is missing: build the tools first (cmake --workflow --preset default)" >&2
        exit 1
    }
done
for tool in toke detok romheaders; do
    command -v "$tool" >/dev/null || {
        echo "$tool is missing: install fcode-utils (apt-get install fcode-utils)" >&2
        exit 1
    }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAILED: $*" >&2
    exit 1
}
step() { printf '\n== %s\n' "$*"; }
# detok loops on some malformed images: give it a time limit, and cut its long string lines.
show_detok() { timeout 10 detok "$1" | cut -c -110; }

# One byte from a number, and a 16-bit little-endian field.
byte() { printf %b "\\0$(printf %03o "$(($1 & 255))")"; }
le16() {
    byte "$1"
    byte "$(($1 >> 8))"
}
zeros() { head -c "$1" /dev/zero; }
# Unsigned value of the byte at an offset of a file.
byte_at() { od -An -tu1 -j "$2" -N 1 "$1" | tr -d ' '; }
size_of() { stat -c %s "$1"; }

# An option-ROM image: PCI expansion-ROM header, PCI data structure at 32, the FCode program
# that toke made of the device node at 64, zero bytes up to a whole number of 512-byte blocks.
make_image() { # output vendor device
    local program=$work/node.fc
    toke -o "$program" "$here/calibrated-display.fs" >"$work/toke.log" 2>&1 ||
        fail "toke: $(cat "$work/toke.log")"
    local length blocks
    length=$(size_of "$program")
    blocks=$(((64 + length + 511) / 512))
    {
        byte 0x55
        byte 0xAA # expansion-ROM signature
        le16 0x40 # Open Firmware: where the FCode program starts
        zeros 20
        le16 0x20 # where the PCI data structure starts
        zeros 6
        printf PCIR
        le16 "$2"
        le16 "$3"
        le16 0  # no vital product data
        le16 32 # structure length: detok takes the FCode program to follow the structure
        byte 0  # structure revision
        byte 0
        byte 0
        byte 3      # class code 030000, VGA display controller
        le16 "$blocks"
        le16 1      # revision level of the code
        byte 1      # code type: Open Firmware
        byte 0x80   # last image in the ROM
        le16 0
        zeros 8     # rest of the 32-byte structure
        cat "$program"
        zeros $((blocks * 512 - 64 - length))
    } >"$1"
}

step "1. Build two option-ROM images with toke and a 64-byte PCI header"
make_image "$work/new.img" 0x10DE 0x0251
make_image "$work/card.img" 0x10DE 0x0250
echo "new.img: the image to flash, device ID 0x0251, $(size_of "$work/new.img") bytes"
echo "card.img: the card's own image, device ID 0x0250, $(size_of "$work/card.img") bytes"
show_detok "$work/new.img"

step "2. Wrap a 768-byte gamma table (256 levels x red, green, blue) with Tokwrap"
for ((level = 0; level < 256; ++level)); do
    byte "$level"
    byte "$level"
    byte "$level"
done >"$work/gamma.bin"
"$tokwrap" "$work/gamma.bin" "$work/gamma.fcode"
echo "gamma.fcode: $(size_of "$work/gamma.fcode") bytes of FCode tokens"

step "3. Splice the tokens over the placeholder with Imgsplice"
placeholder=@@CALIBRATION-DATA@@
match=$(grep -obaF -- "$placeholder" "$work/new.img") || fail "no placeholder in new.img"
text_at=${match%%:*}
# The placeholder is b(") with its count byte, the text, then encode-bytes (01 15).
markin=$((text_at - 2))
markout=$((text_at + ${#placeholder} + 2))
[[ $(byte_at "$work/new.img" "$markin") == 18 &&
    $(byte_at "$work/new.img" $((markin + 1))) == "${#placeholder}" &&
    $(byte_at "$work/new.img" $((markout - 2))) == 1 &&
    $(byte_at "$work/new.img" $((markout - 1))) == 21 ]] ||
    fail "the placeholder is not b(\") ... encode-bytes"
printf 'placeholder from offset %d to %d: marks %x %x\n' "$markin" "$markout" "$markin" "$markout"
"$imgsplice" "$work/new.img" "$work/gamma.fcode" "$work/spliced.img" \
    "$(printf %x "$markin")" "$(printf %x "$markout")"
echo "spliced.img: $(size_of "$work/spliced.img") bytes"

step "4. The FCode checksum: Imgsplice copies the old one, so recompute it here"
fcode_length=$((($(byte_at "$work/spliced.img" 69) << 16) +
    ($(byte_at "$work/spliced.img" 70) << 8) + $(byte_at "$work/spliced.img" 71)))
timeout 10 detok "$work/spliced.img" >"$work/detok.txt"
grep checksum "$work/detok.txt" || fail "detok shows no checksum"
# The checksum is the 16-bit sum of the program's bytes after its 8-byte header.
sum=$(od -An -v -tu1 -j 72 -N $((fcode_length - 8)) "$work/spliced.img" |
    awk '{ for (i = 1; i <= NF; ++i) s += $i } END { print s % 65536 }')
{
    byte $((sum >> 8))
    byte "$sum"
} | dd of="$work/spliced.img" bs=1 seek=66 conv=notrunc status=none
timeout 10 detok "$work/spliced.img" >"$work/detok.txt"
grep checksum "$work/detok.txt"
grep -q 'checksum: .*(Ok)' "$work/detok.txt" || fail "detok rejects the checksum"

step "5. What detok sees in the spliced image"
show_detok "$work/spliced.img"
timeout 10 detok "$work/spliced.img" >"$work/detok.txt"
grep -qF "Detokenization finished normally after $fcode_length bytes." "$work/detok.txt" ||
    fail "detok does not end the spliced program normally"

step "6. Copy the card's device ID into the spliced image with Pcimend"
"$pcimend" "$work/card.img" "$work/spliced.img"
printf 'spliced.img: device ID bytes %02x %02x, model character at 29757: %s, %d bytes\n' \
    "$(byte_at "$work/spliced.img" 38)" "$(byte_at "$work/spliced.img" 39)" \
    "$(dd if="$work/spliced.img" bs=1 skip=29757 count=1 status=none)" \
    "$(size_of "$work/spliced.img")"
[[ $(byte_at "$work/spliced.img" 38) == 80 && $(byte_at "$work/spliced.img" 39) == 2 ]] ||
    fail "Pcimend did not copy the device ID"
echo "(the model character lies past the end of this small image: the file grows to 29,758"
echo " bytes, and its header still declares the $(byte_at "$work/spliced.img" 48) blocks it had)"

step "7. What romheaders sees in the final image"
romheaders "$work/spliced.img" | tee "$work/romheaders.txt"
grep -q 'Device ID: 0x0250' "$work/romheaders.txt" || fail "romheaders does not show 0x0250"
grep -q 'Code Type: 0x01 (Open Firmware)' "$work/romheaders.txt" ||
    fail "romheaders does not see an Open Firmware image"

step "Done: every step worked and detok and romheaders accept the results"
