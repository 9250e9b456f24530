#include "bytefile.h"
#include "frame.h"

namespace {
rom::ByteFile myROMFile("myROMFile");
rom::ByteFile myOutFile("myOutFile");
rom::ByteFile myInFile("myInFile");
} // namespace

int main(int argc, char** argv) {
    rom::startProgram(argc, argv);
    if (rom::argumentCountIs(argc, 3, "usage Imgforge infile ROMfile outfile\n")) {
        // The run comes with the tool's own work.
    }
    return rom::finishProgram();
}
