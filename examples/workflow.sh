#!/usr/bin/env bash
# The whole job, end to end, on files made here in a temporary folder:
#   1. tokenize a device node with toke and put it behind a 64-byte PCI header;
#   2. wrap a binary file into FCode tokens with Tokwrap;
#   3. splice them over the placeholder of the FCode program with Imgsplice;
#   4. copy the device ID of another card's image with Pcimend;
#   5. rebuild a small image of tables and scripts on the first 241 bytes of it with Imgforge;
# and show what the independent FCode tools detok and romheaders see in the results. Last
# (step 9), run Imgforge on the worked example stored as hex dumps beside this script
# (imgforge-input.hex, imgforge-template.hex) and compare its image byte for byte with
# imgforge-output.hex.
#
# Usage: examples/workflow.sh [folder of the tools]
#   The folder is a build folder (build/default) or the bin folder of an installation. Without
#   it: build/default of this checkout when the tools are built there, else the tools on PATH.
#   The first line printed says which tools run.
# Needs toke, detok and romheaders (Debian package fcode-utils). Ends with a non-zero status as
# soon as a step fails or a judge disagrees with what the step should have made.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)

# The path of a tool: in a build folder each tool sits in its own subfolder, in a bin folder
# they sit side by side.
find_tool() { # name folder
    local name=$1 folder=$2
    if [[ -z $folder ]]; then
        command -v "$name" || echo "$name (not on PATH)"
    elif [[ -x $folder/${name,,}/$name ]]; then
        echo "$folder/${name,,}/$name"
    else
        echo "$folder/$name"
    fi
}
folder=${1-}
if [[ -z $folder && -x $here/../build/default/tokwrap/Tokwrap ]]; then
    folder=$here/../build/default
fi
tokwrap=$(find_tool Tokwrap "$folder")
imgsplice=$(find_tool Imgsplice "$folder")
pcimend=$(find_tool Pcimend "$folder")
imgforge=$(find_tool Imgforge "$folder")

for tool in "$tokwrap" "$imgsplice" "$pcimend" "$imgforge"; do
    [[ -x $tool ]] || {
        echo "$tool is missing: build the tools first (cmake --workflow --preset default)," \
            "or name the folder that holds them" >&2
        exit 1
    }
done
if [[ -n $folder ]]; then
    echo "Tools: $(cd -- "$folder" >/dev/null && pwd)"
else
    on_path=$(for tool in "$tokwrap" "$imgsplice" "$pcimend" "$imgforge"; do
        dirname "$tool"
    done | sort -u | paste -sd ' ' -)
    echo "Tools: from PATH ($on_path)"
fi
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

step "8. Rebuild a small image of tables and scripts with Imgforge"
# The input: the table signature 7F 4E 56 at 0x40; behind it the pointer group at +0x4A (the
# script table, tables B, C and D, the record table) and the trailing block's address at +0x72.
# The five-entry script table at 0x100 names two scripts, at 0x150 and 0x158; the first calls
# the script at 0x160 (opcode 5B). Scripts end with opcode 71. Two 9-byte records point at the
# 16-byte shared block at 0x132 (their bytes 5 and 6).
ramp() { # first count
    local i
    for ((i = 0; i < $2; ++i)); do byte $(($1 + i)); done
}
put() { # file offset: the bytes on standard input are written there
    dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
tables=$work/tables.img
head -c 512 /dev/zero | tr '\0' '\377' >"$tables"
printf '\x7f\x4e\x56' | put "$tables" $((0x40))
{ le16 0x100; le16 0x110; le16 0x114; le16 0x118; le16 0x120; } | put "$tables" $((0x8A))
le16 0x180 | put "$tables" $((0xB2))
{ le16 0x150; le16 0; le16 0x158; le16 0; le16 0; } | put "$tables" $((0x100))
ramp 0x10 16 | put "$tables" $((0x110))
ramp 0xA0 18 | put "$tables" $((0x120))
le16 0x132 | put "$tables" $((0x125))
ramp 0xC0 16 | put "$tables" $((0x132))
printf '\x5b\x60\x01\x71' | put "$tables" $((0x150))
printf '\x71' | put "$tables" $((0x158))
printf '\x00\x71' | put "$tables" $((0x160))
ramp 0x20 70 | put "$tables" $((0x180))
# The template: the first 241 bytes of the spliced image.
"$imgforge" "$work/tables.img" "$work/spliced.img" "$work/forged.img"
word_at() { echo $(($(byte_at "$1" "$2") + 256 * $(byte_at "$1" $(($2 + 1))))); }
trailing=$(word_at "$work/forged.img" $((0xE5)))
printf 'forged.img: %d bytes; the new script table at 0x%x, the trailing block at 0x%x\n' \
    "$(size_of "$work/forged.img")" "$(word_at "$work/forged.img" $((0xBD)))" "$trailing"
od -An -tx1 -v -j $((0xF1)) -N 10 "$work/forged.img" | sed 's/^/script table:/'
cmp -s <(tail -c +$((0x180 + 1)) "$tables" | head -c 70) \
    <(tail -c +$((trailing + 1)) "$work/forged.img" | head -c 70) ||
    fail "the trailing block is not where forged.img says"
# The copies follow each other: the first script (4 bytes), the second (1), the called one.
first_script=$(word_at "$work/forged.img" $((0xF1)))
called_copy=$((first_script + 5))
[[ $(byte_at "$work/forged.img" "$first_script") == 91 &&
    $(word_at "$work/forged.img" $((first_script + 1))) == "$called_copy" &&
    $(word_at "$work/forged.img" "$called_copy") == $((0x7100)) ]] ||
    fail "the call of the first script does not point at the copy of the called script"
printf 'the call at 0x%x now points at the copy of the called script at 0x%x\n' \
    "$first_script" "$called_copy"

step "9. Run Imgforge on the stored worked example and compare with its stored output"
# The dumps hold 16 bytes a line in lowercase hex, after the offset of the line's first byte
# (4 hex digits and a colon). They are turned back into bytes with bash alone; the offsets are
# checked, so that a lost or doubled line fails rather than shifting every byte after it.
from_hex() { # dump: its bytes on standard output
    local dump=$1 expected=0 offset rest field
    local -a fields
    while read -r offset rest || [[ -n $offset ]]; do
        [[ $offset == "$(printf %04x: "$expected")" ]] ||
            fail "$dump: a line starts with '$offset', not with $(printf %04x: "$expected")"
        read -r -a fields <<<"$rest"
        ((${#fields[@]} >= 1 && ${#fields[@]} <= 16)) ||
            fail "$dump: the line $offset holds ${#fields[@]} bytes, not 1 to 16"
        for field in "${fields[@]}"; do
            [[ $field =~ ^[0-9a-f][0-9a-f]$ ]] || fail "$dump: '$field' in the line $offset"
            printf %b "\\x$field"
        done
        expected=$((expected + ${#fields[@]}))
    done <"$dump"
}
from_hex "$here/imgforge-input.hex" >"$work/worked-input.img"
from_hex "$here/imgforge-template.hex" >"$work/worked-template.img"
from_hex "$here/imgforge-output.hex" >"$work/worked-expected.img"
"$imgforge" "$work/worked-input.img" "$work/worked-template.img" "$work/worked-output.img"
cmp "$work/worked-expected.img" "$work/worked-output.img" ||
    fail "Imgforge's image of the worked example differs from examples/imgforge-output.hex"
printf 'the worked example matched: from the %d-byte input and the %d-byte template,\n' \
    "$(size_of "$work/worked-input.img")" "$(size_of "$work/worked-template.img")"
printf 'Imgforge made the %d bytes of examples/imgforge-output.hex, byte for byte\n' \
    "$(size_of "$work/worked-output.img")"

step "Done: every step worked and detok and romheaders accept the results"
