// Imgforge on an infile past 4 GiB (a sparse file): the table signature is used where it
// stands, not at an offset wrapped to 32 bits. The search reads every byte before it, so this
// test takes seconds and is left out of the sanitizer build.
#include <cstdint>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "testsupport.h"
#include "worked_run.h"

using imgforgefixture::templateImage;
using imgforgefixture::workedInput;
using imgforgefixture::workedOutput;
using romtest::Bytes;
using romtest::overlay;

namespace {

TEST(ImgforgeLargeInput, ASignaturePast4GiBIsUsedWhereItStands) {
    // The worked input's table signature, pointer group and trailing-block address moved from
    // 0x40 to 4 GiB + 0x40. What stays at 0x40 is no signature, and wrapped offsets would read
    // 0xFF bytes as addresses there.
    const std::int64_t kSignature = (std::int64_t{1} << 32) + 0x40;
    const Bytes worked = workedInput();
    const Bytes signatureBlock = worked.substr(0x40, 0x74);
    romtest::TempDir dir;
    romtest::writeFile(dir / "in", overlay(worked, {{0x40, Bytes(0x74, '\xFF')}}));
    int in = ::open((dir / "in").c_str(), O_WRONLY);
    ASSERT_GE(in, 0);
    ASSERT_EQ(::pwrite(in, signatureBlock.data(), signatureBlock.size(), kSignature),
              static_cast<ssize_t>(signatureBlock.size()));
    ::close(in);
    romtest::writeFile(dir / "rom", templateImage(241));

    romtest::ToolRun run;
    run.args = {"Imgforge", dir / "in", dir / "rom", dir / "out"};
    run.timeoutSeconds = 240;
    romtest::ToolResult result = romtest::runTool(romtest::kImgforge, run);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "Processing done!\n");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(romtest::readFile(dir / "out"), workedOutput());
}

} // namespace
