#include "bytefile.h"
#include "frame.h"

namespace {
rom::ByteFile myInsertFile("myInsertFile");
rom::ByteFile myOutFile("myOutFile");
rom::ByteFile myInFile("myInFile");
} // namespace

int main(int argc, char** argv) {
    rom::startProgram(argc, argv);
    if (rom::argumentCountIs(argc, 5, "usage Imgsplice infile insertfile outfile markin markout\n")) {
        // The run comes with the tool's own work.
    }
    return rom::finishProgram();
}
