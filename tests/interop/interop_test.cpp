// Our outputs judged by independent FCode tools (fcode-utils): toke tokenizes Forth source,
// detok decodes FCode and romheaders prints the headers of an option-ROM image. They exit 0
// whatever they find, so their text is read; detok runs under a time limit, since a malformed
// image can make it loop.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "testsupport.h"

using romtest::Bytes;
using romtest::ToolResult;

namespace {

constexpr std::size_t kChunk = 252;
constexpr std::size_t kBlock = 512;
constexpr std::size_t kFcodeStart = 64;
constexpr std::size_t kModelOffset = 29757;

std::string onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "";
    std::size_t start = 0;
    for (;;) {
        std::size_t end = folders.find(':', start);
        std::string folder = folders.substr(start, end - start);
        std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (end == std::string::npos) {
            return "";
        }
        start = end + 1;
    }
}

std::string hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", digits, value);
    return text;
}

unsigned checksumOf(const Bytes& program) {
    unsigned sum = 0;
    for (std::size_t i = 8; i < program.size(); ++i) {
        sum += static_cast<unsigned char>(program[i]);
    }
    return sum & 0xFFFF;
}

void putBigEndian(Bytes& target, std::size_t offset, std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) {
        target[offset + i] = static_cast<char>(value >> (8 * (width - 1 - i)));
    }
}

std::uint32_t bigEndianAt(const Bytes& source, std::size_t offset, int width) {
    std::uint32_t value = 0;
    for (int i = 0; i < width; ++i) {
        value = value << 8 | static_cast<unsigned char>(source[offset + i]);
    }
    return value;
}

// A whole FCode program around `tokens`: start1 header with its checksum and length, the
// tokens, end0.
Bytes fcodeProgram(const Bytes& tokens) {
    Bytes program = romtest::bytes({0xF1, 0x08, 0, 0, 0, 0, 0, 0}) + tokens + '\0';
    putBigEndian(program, 4, static_cast<std::uint32_t>(program.size()), 4);
    putBigEndian(program, 2, checksumOf(program), 2);
    return program;
}

Bytes littleEndian16(std::size_t value) {
    return romtest::bytes({static_cast<int>(value & 0xFF), static_cast<int>(value >> 8 & 0xFF)});
}

// An option-ROM image: expansion-ROM header, PCI data structure at 32, the FCode program at
// 64, zero bytes up to `blocks` 512-byte blocks (at least as many as it needs). The header holds
// its signature, where the program starts (the Open Firmware field) and where the structure
// starts. The structure holds its signature, the IDs, its length (32 bytes: it ends where the
// program starts, which is where detok looks for it), class code 030000 (VGA display), the
// image length in blocks, code revision 1, code type 1 (Open Firmware) and the last-image flag.
Bytes romImage(const Bytes& program, std::size_t vendor, std::size_t device,
               std::size_t blocks = 0) {
    blocks = std::max(blocks, (kFcodeStart + program.size() + kBlock - 1) / kBlock);
    Bytes rom = romtest::image(kFcodeStart, 0x00,
                               {{0x00, romtest::bytes({0x55, 0xAA})},
                                {0x02, littleEndian16(kFcodeStart)},
                                {0x18, littleEndian16(0x20)},
                                {0x20, "PCIR"},
                                {0x24, littleEndian16(vendor)},
                                {0x26, littleEndian16(device)},
                                {0x2A, littleEndian16(0x20)},
                                {0x2D, romtest::bytes({0x00, 0x00, 0x03})},
                                {0x30, littleEndian16(blocks)},
                                {0x32, romtest::bytes({0x01, 0x00, 0x01, 0x80})}});
    rom += program;
    rom.resize(blocks * kBlock, '\0');
    return rom;
}

// Data that holds every byte value, the quote and parentheses of Forth strings among them.
Bytes pattern(std::size_t length) {
    Bytes data(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        data[i] = static_cast<char>((i * 167 + 13) & 0xFF);
    }
    return data;
}

// detok's view of one FCode program: its checksum and length lines, its tokens (a string as
// b(") followed by its bytes), and the lines from "Detokenization finished" on.
struct Decoded {
    std::string checksumLine;
    std::string lengthLine;
    std::vector<std::string> tokens;
    std::vector<std::string> ending;
};

std::string stringToken(const Bytes& content) {
    return "b(\") " + content;
}

// A string as detok shows it: " text" where "" is a quote and "( hh hh ) a run of hex bytes.
bool decodeString(const std::string& line, Bytes& content) {
    if (line.size() < 3 || line.compare(0, 2, "\" ") != 0 || line.back() != '"') {
        return false;
    }
    std::string inner = line.substr(2, line.size() - 3);
    for (std::size_t i = 0; i < inner.size();) {
        if (inner[i] != '"') {
            content += inner[i++];
        } else if (i + 1 < inner.size() && inner[i + 1] == '"') {
            content += '"';
            i += 2;
        } else if (i + 1 < inner.size() && inner[i + 1] == '(') {
            std::size_t close = inner.find(')', i);
            if (close == std::string::npos) {
                return false;
            }
            std::istringstream run(inner.substr(i + 2, close - i - 2));
            std::string pair;
            while (run >> pair) {
                if (pair.size() != 2) {
                    return false;
                }
                content += static_cast<char>(std::stoi(pair, nullptr, 16));
            }
            i = close + 1;
        } else {
            return false;
        }
    }
    return true;
}

// The count that detok prints for b("): "len=3" or "len=0xc [12 bytes]".
long stringCount(const std::string& line) {
    std::size_t bracket = line.find('[');
    if (bracket != std::string::npos) {
        return std::stol(line.substr(bracket + 1));
    }
    return std::stol(line.substr(line.find("len=") + 4));
}

Decoded readDetok(const std::string& text) {
    Decoded decoded;
    std::istringstream lines(text);
    std::string line;
    bool inProgram = false, ended = false;
    while (std::getline(lines, line)) {
        if (ended) {
            decoded.ending.push_back(line);
        } else if (line.find("checksum") != std::string::npos) {
            decoded.checksumLine = line;
        } else if (line.rfind("  len:", 0) == 0) {
            decoded.lengthLine = line;
            inProgram = true;
        } else if (line.rfind("\\  Detokenization finished", 0) == 0) {
            decoded.ending.push_back(line);
            ended = true;
        } else if (inProgram && line.rfind("b(\") ( len=", 0) == 0) {
            std::string shown;
            Bytes content;
            if (!std::getline(lines, shown) || !decodeString(shown, content)) {
                decoded.tokens.push_back("undecodable string: " + shown);
            } else if (static_cast<long>(content.size()) != stringCount(line)) {
                decoded.tokens.push_back("string of the wrong count: " + line);
            } else {
                decoded.tokens.push_back(stringToken(content));
            }
        } else if (inProgram) {
            decoded.tokens.push_back(line.substr(0, line.find_last_not_of(' ') + 1));
        }
    }
    return decoded;
}

// What the fragment of `data` must decode to: strings of at most 252 bytes, each made a
// property value with encode-bytes and joined with encode+ from the second one on; the last,
// shorter string always follows and is always joined.
std::vector<std::string> wrappedTokens(const Bytes& data) {
    std::vector<std::string> tokens;
    std::size_t full = data.size() / kChunk;
    for (std::size_t k = 0; k <= full; ++k) {
        tokens.push_back(stringToken(data.substr(k * kChunk, k < full ? kChunk : Bytes::npos)));
        tokens.push_back("encode-bytes");
        if (k > 0 || k == full) {
            tokens.push_back("encode+");
        }
    }
    return tokens;
}

// The same tokens written as Forth source, every byte as a hex pair of a "( ) run.
std::string wrappedSource(const Bytes& data) {
    std::string source = "fcode-version2\n";
    std::size_t full = data.size() / kChunk;
    for (std::size_t k = 0; k <= full; ++k) {
        Bytes chunk = data.substr(k * kChunk, k < full ? kChunk : Bytes::npos);
        source += "\" \"(";
        for (char byte : chunk) {
            source += hex(static_cast<unsigned char>(byte), 2).substr(2) + " ";
        }
        source += ")\" encode-bytes";
        source += k > 0 || k == full ? " encode+\n" : "\n";
    }
    return source + "fcode-end\n";
}

// Failures name the first difference only: the sequences compared run to 67,000 bytes.
std::string shown(const std::string& text) {
    std::string result;
    for (char c : text.substr(0, 48)) {
        unsigned char byte = static_cast<unsigned char>(c);
        result +=
            byte >= 0x20 && byte < 0x7F ? std::string(1, c) : hex(byte, 2).replace(0, 1, "\\");
    }
    return text.size() > 48 ? result + "..." : result;
}

std::string firstDifference(const Bytes& got, const Bytes& want) {
    auto [at, other] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    if (at == got.end() && other == want.end()) {
        return "";
    }
    std::size_t offset = static_cast<std::size_t>(at - got.begin());
    return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size()) +
           ", first difference at offset " + std::to_string(offset) + ": " +
           shown(got.substr(offset, 8)) + " instead of " + shown(want.substr(offset, 8));
}

std::string firstDifference(const std::vector<std::string>& got,
                            const std::vector<std::string>& want) {
    for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
        std::string a = i < got.size() ? got[i] : "(nothing)";
        std::string b = i < want.size() ? want[i] : "(nothing)";
        if (a != b) {
            return std::to_string(got.size()) + " tokens for " + std::to_string(want.size()) +
                   ", token " + std::to_string(i) + ": " + firstDifference(a, b);
        }
    }
    return "";
}

// `text` with one whole line replaced.
std::string withLine(std::string text, const std::string& from, const std::string& to) {
    std::size_t at = text.find(from + "\n");
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

bool hasLine(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

class Judged : public testing::Test {
  protected:
    void SetUp() override {
        for (auto [name, path] :
             {std::pair{"toke", &toke_}, std::pair{"detok", &detok_},
              std::pair{"romheaders", &romheaders_}, std::pair{"timeout", &timeout_}}) {
            *path = onPath(name);
            ASSERT_FALSE(path->empty())
                << name << " is not on PATH: install fcode-utils (and coreutils)";
        }
    }

    Bytes toke(const std::string& source) {
        romtest::writeFile(dir / "source.fs", source);
        ToolResult run =
            romtest::runTool(toke_.c_str(), {"toke", "-o", dir / "source.fc", dir / "source.fs"});
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        return romtest::fileExists(dir / "source.fc") ? romtest::readFile(dir / "source.fc") : "";
    }

    std::string detok(const std::string& path) {
        ToolResult run = romtest::runTool(timeout_.c_str(), {"timeout", "10", detok_, path});
        EXPECT_EQ(run.exitCode, 0) << "detok ended by signal " << run.signal
                                   << " (or its time limit, status 124): " << run.err;
        return run.out;
    }

    std::string detokBytes(const Bytes& content) {
        romtest::writeFile(dir / "judged.bin", content);
        return detok(dir / "judged.bin");
    }

    std::string romheaders(const std::string& path) {
        ToolResult run = romtest::runTool(romheaders_.c_str(), {"romheaders", path});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return run.out;
    }

    Bytes tokwrap(const Bytes& data) {
        romtest::writeFile(dir / "data.bin", data);
        ToolResult run =
            romtest::runTool(romtest::kTokwrap, {"Tokwrap", dir / "data.bin", dir / "data.fcode"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, "Tokenizing done!\n");
        return romtest::readFile(dir / "data.fcode");
    }

    romtest::TempDir dir;

  private:
    std::string toke_, detok_, romheaders_, timeout_;
};

class FragmentJudged : public Judged, public testing::WithParamInterface<std::size_t> {};

TEST_P(FragmentJudged, DecodesToItsStringsAndEqualsWhatTokeMakesOfThem) {
    Bytes data = GetParam() == 3 ? Bytes("abc") : pattern(GetParam());
    Bytes fragment = tokwrap(data);
    Bytes program = fcodeProgram(fragment);

    Decoded decoded = readDetok(detokBytes(program));
    EXPECT_EQ(decoded.checksumLine, "  checksum:  " + hex(checksumOf(program), 4) + " (Ok)");
    EXPECT_EQ(decoded.lengthLine, "  len:       " + hex(static_cast<unsigned>(program.size()), 4) +
                                      " ( " + std::to_string(program.size()) + " bytes)");
    std::vector<std::string> expected = wrappedTokens(data);
    expected.push_back("end0");
    EXPECT_EQ(firstDifference(decoded.tokens, expected), "");
    EXPECT_EQ(decoded.ending,
              (std::vector<std::string>{"\\  Detokenization finished normally after " +
                                            std::to_string(program.size()) + " bytes.",
                                        "End of file.", ""}));

    Bytes tokenized = toke(wrappedSource(data));
    ASSERT_GE(tokenized.size(), 9u);
    EXPECT_EQ(firstDifference(tokenized.substr(8, tokenized.size() - 9), fragment), "");
    EXPECT_EQ(firstDifference(tokenized, program), "")
        << "toke's header differs from the one the test computes";
}

INSTANTIATE_TEST_SUITE_P(InputSizes, FragmentJudged, testing::Values(0u, 3u, 252u, 600u, 65536u));

// A display node whose property value is a placeholder, replaced by a wrapped file below.
const std::string kNodeSource = "fcode-version2\n"
                                "  \" judged-display\" device-name\n"
                                "  \" display\" device-type\n"
                                "  \" PLACEHOLDER\" encode-bytes\n"
                                "  \" calibration\" property\n"
                                "fcode-end\n";
const Bytes kPlaceholder = "PLACEHOLDER";

TEST_F(Judged, SplicedImageDecodesToItsEndWithHeadersThatMatchTheFile) {
    Bytes program = toke(kNodeSource);
    Bytes rom = romImage(program, 0x10DE, 0x0250);
    romtest::writeFile(dir / "rom.img", rom);

    // The image as built is what both judges expect.
    std::string headersBefore = romheaders(dir / "rom.img");
    for (const char* line :
         {"  Signature: 0x55aa (Ok)", "  Pointer to PCI Data Structure: 0x0020",
          "  Signature: 0x50434952 'PCIR' (Ok)", "  Vendor ID: 0x10de", "  Device ID: 0x0250",
          "  Class Code: 0x030000 (VGA Display controller)",
          "  Image Length: 0x0001 blocks (512 bytes)", "  Code Type: 0x01 (Open Firmware)",
          "  Last-Image Flag: 0x80 (last image in rom)", "  Pointer to FCode program: 0x0040"}) {
        EXPECT_TRUE(hasLine(headersBefore, line)) << line << "\n" << headersBefore;
    }
    EXPECT_EQ(headersBefore.find("Image 2"), std::string::npos) << headersBefore;
    Decoded before = readDetok(detok(dir / "rom.img"));
    EXPECT_EQ(before.checksumLine, "  checksum:  " + hex(checksumOf(program), 4) + " (Ok)");

    // The placeholder: b(") with its count, the text, encode-bytes.
    std::size_t text = rom.find(kPlaceholder);
    ASSERT_NE(text, Bytes::npos);
    std::size_t markin = text - 2, markout = text + kPlaceholder.size() + 2;
    ASSERT_EQ(rom.substr(markin, 2), romtest::bytes({0x12, static_cast<int>(kPlaceholder.size())}));
    ASSERT_EQ(rom.substr(markout - 2, 2), romtest::bytes({0x01, 0x15}));
    std::vector<std::string> placeholder = {stringToken(kPlaceholder), "encode-bytes"};
    auto at = std::search(before.tokens.begin(), before.tokens.end(), placeholder.begin(),
                          placeholder.end());
    ASSERT_NE(at, before.tokens.end());

    // Spliced: a 600-byte file makes the program grow past the first block.
    Bytes data = pattern(600);
    Bytes fragment = tokwrap(data);
    auto mark = [](std::size_t offset) { return hex(static_cast<unsigned>(offset), 1).substr(2); };
    ToolResult run =
        romtest::runTool(romtest::kImgsplice, {"Imgsplice", dir / "rom.img", dir / "data.fcode",
                                               dir / "new.img", mark(markin), mark(markout)});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "Processing done!\n");
    Bytes spliced = romtest::readFile(dir / "new.img");
    ASSERT_EQ(spliced.size() % kBlock, 0u);
    std::size_t length = bigEndianAt(spliced, 68, 4);
    ASSERT_EQ(length, program.size() - (markout - markin) + fragment.size());
    Bytes newProgram = spliced.substr(kFcodeStart, length);

    std::vector<std::string> expected(before.tokens.begin(), at);
    for (const std::string& token : wrappedTokens(data)) {
        expected.push_back(token);
    }
    expected.insert(expected.end(), at + 2, before.tokens.end());
    std::vector<std::string> ending = {
        "\\  Detokenization finished normally after " + std::to_string(length) + " bytes.",
        "\\  PCI Image padded with " + std::to_string(spliced.size() - kFcodeStart - length) +
            " bytes of zero",
        ""};
    std::string lengthLine = "  len:       " + hex(static_cast<unsigned>(length), 4) + " ( " +
                             std::to_string(length) + " bytes)";

    // Imgsplice keeps the old checksum: detok reports exactly that and decodes all the same.
    Decoded after = readDetok(detok(dir / "new.img"));
    EXPECT_EQ(after.checksumLine, "  checksum should be:  " + hex(checksumOf(newProgram), 4) +
                                      ", but is " + hex(checksumOf(program), 4));
    EXPECT_EQ(after.lengthLine, lengthLine);
    EXPECT_EQ(firstDifference(after.tokens, expected), "");
    EXPECT_EQ(after.ending, ending);

    // With the checksum recomputed, detok accepts the whole program.
    Bytes fixed = spliced;
    putBigEndian(fixed, kFcodeStart + 2, checksumOf(newProgram), 2);
    Decoded accepted = readDetok(detokBytes(fixed));
    EXPECT_EQ(accepted.checksumLine, "  checksum:  " + hex(checksumOf(newProgram), 4) + " (Ok)");
    EXPECT_EQ(accepted.lengthLine, lengthLine);
    EXPECT_EQ(firstDifference(accepted.tokens, expected), "");
    EXPECT_EQ(accepted.ending, ending);

    // romheaders sees the same headers but for the image length, which is the file's.
    std::size_t blocks = spliced.size() / kBlock;
    EXPECT_EQ(blocks, 2u);
    EXPECT_EQ(romheaders(dir / "new.img"),
              withLine(headersBefore, "  Image Length: 0x0001 blocks (512 bytes)",
                       "  Image Length: " + hex(static_cast<unsigned>(blocks), 4) + " blocks (" +
                           std::to_string(spliced.size()) + " bytes)"));
}

// The model character goes past the end of a 1-block modfile, which then grows to 29,758
// bytes, and into the zero padding of a 60-block one, which keeps its length.
class PcimendJudged : public Judged, public testing::WithParamInterface<std::size_t> {};

TEST_P(PcimendJudged, DeviceIdIsAllThatRomheadersSeesChange) {
    Bytes program = toke(kNodeSource);
    romtest::writeFile(dir / "in.img", romImage(program, 0x10DE, 0x0250));
    Bytes original = romImage(program, 0x10DE, 0x0253, GetParam());
    ASSERT_EQ(original.size(), GetParam() * kBlock);
    romtest::writeFile(dir / "mod.img", original);
    std::string headersBefore = romheaders(dir / "mod.img");
    ASSERT_TRUE(hasLine(headersBefore, "  Device ID: 0x0253")) << headersBefore;

    ToolResult run =
        romtest::runTool(romtest::kPcimend, {"Pcimend", dir / "in.img", dir / "mod.img"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "Done!\n");

    Bytes expected = original;
    expected.resize(std::max(expected.size(), kModelOffset + 1), '\0');
    expected[38] = 0x50;
    expected[39] = 0x02;
    expected[kModelOffset] = '6';
    EXPECT_EQ(firstDifference(romtest::readFile(dir / "mod.img"), expected), "");
    EXPECT_EQ(romheaders(dir / "mod.img"),
              withLine(headersBefore, "  Device ID: 0x0253", "  Device ID: 0x0250"));
}

INSTANTIATE_TEST_SUITE_P(ModfileBlocks, PcimendJudged, testing::Values(1u, 60u));

} // namespace
