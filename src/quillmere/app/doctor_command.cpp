#include "quillmere/app/commands.hpp"

namespace quillmere::app {

int run_doctor(const DoctorOptions&) { return EXIT_FAILURE_; }

}  // namespace quillmere::app
