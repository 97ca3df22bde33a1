// glyph_sheet.cpp: prints the glyphs of GLUT's 8 x 13 bitmap font, the viewer's font, as this X
// server's GL draws them, so that the window tests can read text back from the screen.
//
// Draws the printable ASCII characters white on black, each in a cell of its own with its
// baseline at GL row BASELINE, reads the cells back and prints one line per character: its code,
// then the rows from BASELINE + TOP down to BASELINE + BOTTOM as hexadecimal bytes, the leftmost
// column in the highest bit. Exits with status 0 once printed, 1 without a display.
#include <GL/freeglut.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int FIRST = 32, LAST = 126;  // printable ASCII
constexpr int CELL = 8;                // the font's advance, in pixels
constexpr int HEIGHT = 32;
constexpr int BASELINE = 10;
// Glyph rows relative to the baseline, y up: the font's descent is 3 rows and its glyphs reach
// 10 rows above; one more row on each side shows that nothing lies beyond.
constexpr int TOP = 11, BOTTOM = -4;
constexpr int WIDTH = CELL * (LAST - FIRST + 1);

void displayCB() {
    glViewport(0, 0, WIDTH, HEIGHT);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, WIDTH, 0, HEIGHT, -1, 1);
    glDisable(GL_DITHER);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    glColor3f(1, 1, 1);
    for (int c = FIRST; c <= LAST; ++c) {
        glRasterPos2i(CELL * (c - FIRST), BASELINE);
        glutBitmapCharacter(GLUT_BITMAP_8_BY_13, c);
    }
    glFinish();
    std::vector<unsigned char> pixels(static_cast<std::size_t>(WIDTH) * HEIGHT * 3);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, WIDTH, HEIGHT, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
    for (int c = FIRST; c <= LAST; ++c) {
        std::printf("%d", c);
        for (int y = BASELINE + TOP; y >= BASELINE + BOTTOM; --y) {
            unsigned bits = 0;
            for (int x = 0; x < CELL; ++x) {
                const std::size_t at =
                    (static_cast<std::size_t>(y) * WIDTH + CELL * (c - FIRST) + x) * 3;
                bits = bits << 1 | (pixels[at] > 127 ? 1u : 0u);
            }
            std::printf(" %02x", bits);
        }
        std::printf("\n");
    }
    std::fflush(stdout);
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    glutInit(&argc, argv);
    glutInitDisplayMode(GLUT_RGB | GLUT_DOUBLE);
    glutInitWindowSize(WIDTH, HEIGHT);
    glutInitWindowPosition(0, 0);
    glutCreateWindow("glyph sheet");
    glutDisplayFunc(displayCB);
    glutMainLoop();
    return 1;
}
