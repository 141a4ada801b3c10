#pragma once
// Facts about the running process read from the kernel.

namespace tools {

// Processors in the process's scheduling affinity mask (not the machine's total
// when the process is restricted); at least 1.
int ProcessorCount();

}  // namespace tools
