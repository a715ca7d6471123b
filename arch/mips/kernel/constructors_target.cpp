// The constructors of the image's objects that are initialised at run time
// (C++ dynamic initialisation), which no C++ runtime runs for the image: the
// start-up code calls them once, on the boot CPU, before the kernel starts.
namespace zelvo {
using constructor = void (*)();
}  // namespace zelvo

extern "C" {

extern zelvo::constructor __init_array_start[], __init_array_end[];

void run_static_constructors() {
  for (zelvo::constructor* c = __init_array_start; c != __init_array_end; ++c) (*c)();
}

}  // extern "C"
