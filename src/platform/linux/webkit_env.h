#pragma once
// Environment settings that keep the graphics driver stack out of the program's own process: the toolkit
// and the web engine read them as they start, and they are taken out again right after, so that no
// child process inherits them.
namespace tovren::platform {

// Each takes out its setting once its reader has started (the toolkit; the web engine's context), unless
// the user had set it.
void take_out_toolkit_gl();
void take_out_engine_egl();

}  // namespace tovren::platform
