// qvasm: reads one source file, writes its object file and, on request, a
// listing and a TeX listing.
#include "driver/driver.h"

int main(int argc, char** argv) {
  startup(argc, argv);
  assemble_source();
  finish_assembly();
}
