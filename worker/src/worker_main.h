#pragma once

namespace qvn {

// The program's entry: checks, --version, or serving (which never returns).
int worker_main(int argc, char** argv);

}  // namespace qvn
