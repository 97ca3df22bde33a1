// viewport_shim.cpp: preloaded into the viewer by the window tests to stand in for a GL whose
// largest viewport is smaller than the screen allows, as on GL implementations other than this
// machine's: with HISTVIEW_TEST_MAX_VIEWPORT="W H" in the environment, glGetIntegerv reports
// W x H for GL_MAX_VIEWPORT_DIMS; everything else goes to the real GL.
#include <GL/gl.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

extern "C" void glGetIntegerv(GLenum name, GLint* values) {
    using GetIntegerv = void (*)(GLenum, GLint*);
    static const GetIntegerv real =
        reinterpret_cast<GetIntegerv>(dlsym(RTLD_NEXT, "glGetIntegerv"));
    real(name, values);
    const char* limit = std::getenv("HISTVIEW_TEST_MAX_VIEWPORT");
    if (name == GL_MAX_VIEWPORT_DIMS && limit) std::sscanf(limit, "%d %d", &values[0], &values[1]);
}
