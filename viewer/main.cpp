// main.cpp: histview, a viewer of histogram equalization.
//
// Loads one BMP image, computes its histogram, its cumulative histogram and its equalized copy
// with the tables of that copy, all before any window opens, then shows them in a 3W x 2H GLUT
// window of six W x H panels (W x H the image size):
//
//     original image      | original histogram  | cumulative histogram
//     enhanced image      | equalized histogram | cumulative equalized histogram
//
// ESC in any window exits with status 0; any other key redraws the window that receives it. A file
// that cannot be shown ends the program with an "[ERROR] " line and exit status 1.

#include <GL/glut.h>

#include <cstdlib>
#include <iostream>
#include <new>
#include <string>

#include "Bmp.h"
#include "gray.h"
#include "histogram.h"

// Number of gray levels, and so of entries of every histogram table.
constexpr int HISTO_SIZE = 256;

// A std::string, not a fixed array, so that a file name of any length is loaded as given.
std::string fileName;
const char* FILE_NAME = "tavi.bmp";  // relative to the working directory
Image::Bmp bmp;

int imageX = 0;  // image width in pixels, also the width of every panel
int imageY = 0;  // image height in pixels, also the height of every panel

// imageX * imageY gray levels, top row first, rows packed. inBuf owns nothing: it points at
// grayBuf, the gray of the image's colours.
const unsigned char* inBuf = nullptr;
unsigned char* grayBuf = nullptr;  // the gray the file shows (Image::convertToGray), owned
unsigned char* outBuf = nullptr;   // the equalized image, same layout, owned

// Tables of HISTO_SIZE counts, owned.
unsigned int* histogram = nullptr;          // of inBuf
unsigned int* equalHistogram = nullptr;     // of outBuf
unsigned int* sumHistogram = nullptr;       // cumulative, of inBuf
unsigned int* sumEqualHistogram = nullptr;  // cumulative, of outBuf

// Panel pixels per count: the largest bin of histogram, and the pixel count (the last entry of
// either cumulative table), both come out imageY - 1 pixels high.
float histoScale = 0;
float sumHistoScale = 0;

int mainWin = 0;
int subWin1 = 0, subWin2 = 0, subWin3 = 0, subWin4 = 0, subWin5 = 0, subWin6 = 0;
void* font = GLUT_BITMAP_8_BY_13;

// Label colours, red, green, blue, alpha.
const float BLUE[4] = {0.0f, 0.0f, 1.0f, 1.0f};
const float RED[4] = {1.0f, 0.0f, 0.0f, 1.0f};
const float WHITE[4] = {1.0f, 1.0f, 1.0f, 1.0f};
// Bar colours of the plots, red, green, blue.
const float LIGHT_BLUE[3] = {0.5f, 0.5f, 1.0f};
const float LIGHT_RED[3] = {1.0f, 0.5f, 0.5f};

// Allocates outBuf, the four tables and grayBuf; imageX and imageY must be set. Running out of
// memory throws std::bad_alloc, which main catches, so the result is always true.
bool initSharedMem() {
    outBuf = new unsigned char[imageX * imageY];
    histogram = new unsigned int[HISTO_SIZE];
    equalHistogram = new unsigned int[HISTO_SIZE];
    sumHistogram = new unsigned int[HISTO_SIZE];
    sumEqualHistogram = new unsigned int[HISTO_SIZE];
    grayBuf = new unsigned char[imageX * imageY];
    return true;
}

// Releases what initSharedMem allocated and sets every buffer pointer, inBuf included, to null.
// The pixel data of bmp stays with bmp. A second call releases nothing.
void clearSharedMem() {
    delete[] outBuf;
    delete[] grayBuf;
    delete[] histogram;
    delete[] equalHistogram;
    delete[] sumHistogram;
    delete[] sumEqualHistogram;
    outBuf = nullptr;
    grayBuf = nullptr;
    inBuf = nullptr;
    sumEqualHistogram = nullptr;
    sumHistogram = nullptr;
    equalHistogram = nullptr;
    histogram = nullptr;
}

// Largest of the first count entries of table; 0 for a null table or a count of 0 or less.
unsigned int getMaxHistogram(const unsigned int* table, int count) {
    unsigned int max = 0;
    if (!table) return 0;
    for (int i = 0; i < count; ++i) {
        if (table[i] > max) max = table[i];
    }
    return max;
}

// Draws str in font with its baseline starting at (x, y), panel coordinates, in color (RGBA).
void drawString(const char* str, int x, int y, const float color[4], void* font) {
    glColor4fv(color);  // before the raster position, which takes the current colour
    glRasterPos2i(x, y);
    for (const char* c = str; *c; ++c) glutBitmapCharacter(font, *c);
}

// One image panel: buf drawn one pixel per pixel, first row at the top, and its label.
void drawImagePanel(int win, const unsigned char* buf, const char* label, const float color[4]) {
    glutSetWindow(win);
    glClear(GL_COLOR_BUFFER_BIT);
    glRasterPos2i(0, imageY);  // top-left corner; y grows upward
    glPixelZoom(1.0f, -1.0f);  // successive rows go downward
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glDrawPixels(imageX, imageY, GL_LUMINANCE, GL_UNSIGNED_BYTE, buf);
    glPixelZoom(1.0f, 1.0f);
    drawString(label, 1, imageY - 14, color, font);
    glutSwapBuffers();
}

// One plot panel: bin i of table as a vertical line at x = i from the bottom edge up to
// table[i] * scale pixels, and a white label.
void drawPlotPanel(int win, const unsigned int* table, float scale, const float barColor[3],
                   const char* label) {
    glutSetWindow(win);
    glClear(GL_COLOR_BUFFER_BIT);
    glColor3fv(barColor);
    glBegin(GL_LINES);
    for (int i = 0; i < HISTO_SIZE; ++i) {
        glVertex2f(static_cast<float>(i), 0.0f);
        glVertex2f(static_cast<float>(i), static_cast<float>(table[i]) * scale);
    }
    glEnd();
    drawString(label, 1, imageY - 14, WHITE, font);
    glutSwapBuffers();
}

void displaySubWin1CB() {
    drawImagePanel(subWin1, inBuf, "Original Image", BLUE);
}

void displaySubWin2CB() {
    drawImagePanel(subWin2, outBuf, "Enhanced Image", RED);
}

void displaySubWin3CB() {
    drawPlotPanel(subWin3, histogram, histoScale, BLUE, "Original Histogram");
}

void displaySubWin4CB() {
    drawPlotPanel(subWin4, equalHistogram, histoScale, RED, "Equalized Histogram");
}

void displaySubWin5CB() {
    drawPlotPanel(subWin5, sumHistogram, sumHistoScale, LIGHT_BLUE, "Cumulative Histogram");
}

void displaySubWin6CB() {
    drawPlotPanel(subWin6, sumEqualHistogram, sumHistoScale, LIGHT_RED,
                  "Cumulative Equalized Histogram");
}

// The main window shows black wherever no panel covers it.
void displayCB() {
    glutSetWindow(mainWin);
    glClear(GL_COLOR_BUFFER_BIT);
    glutSwapBuffers();
}

// Panel display callbacks in panel order, and each panel's top-left corner in main-window pixels
// (y down), in units of the image size: columns images, histograms, cumulative histograms; rows
// original, equalized.
void (*const PANEL_DISPLAY[6])() = {displaySubWin1CB, displaySubWin2CB, displaySubWin3CB,
                                    displaySubWin4CB, displaySubWin5CB, displaySubWin6CB};
const int PANEL_COLUMN[6] = {0, 0, 1, 1, 2, 2};
const int PANEL_ROW[6] = {0, 1, 0, 1, 0, 1};
int* const PANEL_WIN[6] = {&subWin1, &subWin2, &subWin3, &subWin4, &subWin5, &subWin6};

// Pins every panel to its cell at the image size, whatever the main window's size, and gives it
// coordinates of one unit per pixel: x from 0 (left) to imageX, y from 0 (bottom) to imageY.
void reshapeCB(int width, int height) {
    glViewport(0, 0, width, height);
    for (int p = 0; p < 6; ++p) {
        glutSetWindow(*PANEL_WIN[p]);
        glutPositionWindow(PANEL_COLUMN[p] * imageX, PANEL_ROW[p] * imageY);
        glutReshapeWindow(imageX, imageY);
        glViewport(0, 0, imageX, imageY);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glOrtho(0.0, imageX, 0.0, imageY, -1.0, 1.0);
    }
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
}

// Keyboard callback of all seven windows: ESC releases the buffers and exits with status 0; any
// other key redraws the current window, the one that received it.
void keyboardCB(unsigned char key, int, int) {
    if (key == 27) {
        clearSharedMem();
        std::exit(0);
    }
    glutPostRedisplay();
}

// Creates the main window (3 x 2 cells of the image size at screen position (0, 0), titled
// argv[0]) and its six panels, and registers the callbacks. Returns the main window's id.
int initGLUT(int argc, char** argv) {
    glutInit(&argc, argv);
    glutInitDisplayMode(GLUT_RGB | GLUT_DOUBLE);
    glutInitWindowSize(3 * imageX, 2 * imageY);
    glutInitWindowPosition(0, 0);
    int handle = glutCreateWindow(argv[0]);
    glutDisplayFunc(displayCB);
    glutReshapeFunc(reshapeCB);
    glutKeyboardFunc(keyboardCB);
    for (int p = 0; p < 6; ++p) {
        *PANEL_WIN[p] = glutCreateSubWindow(handle, PANEL_COLUMN[p] * imageX, PANEL_ROW[p] * imageY,
                                            imageX, imageY);
        glutDisplayFunc(PANEL_DISPLAY[p]);
        glutKeyboardFunc(keyboardCB);
    }
    return handle;
}

// Rendering state of the current window (panel 6 when called after initGLUT).
void initGL() {
    glClearColor(0, 0, 0, 0);
    glShadeModel(GL_FLAT);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glDisable(GL_ALPHA_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_DITHER);
    glDisable(GL_FOG);
    glDisable(GL_LIGHTING);
    glDisable(GL_LOGIC_OP);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_TEXTURE_1D);
    glDisable(GL_TEXTURE_2D);
    glPixelTransferi(GL_MAP_COLOR, 0);
    glPixelTransferi(GL_RED_SCALE, 1);
    glPixelTransferi(GL_RED_BIAS, 0);
    glPixelTransferi(GL_GREEN_SCALE, 1);
    glPixelTransferi(GL_GREEN_BIAS, 0);
    glPixelTransferi(GL_BLUE_SCALE, 1);
    glPixelTransferi(GL_BLUE_BIAS, 0);
    glPixelTransferi(GL_ALPHA_SCALE, 1);
    glPixelTransferi(GL_ALPHA_BIAS, 0);
}

// Prints the usage lines and what the window shows and does, for -h and --help.
void printHelp(const char* program) {
    std::cout
        << "Usage: " << program << " <BMP image-file>\n"
        << "       " << program << " -h | --help | --version\n"
        << "\n"
           "Shows a BMP image and its histogram-equalized copy, with the histogram and the\n"
           "cumulative histogram of each, in one window of six panels:\n"
           "  original image | original histogram  | cumulative histogram\n"
           "  enhanced image | equalized histogram | cumulative equalized histogram\n"
           "\n"
           "Keys: ESC quits (exit status 0); any other key redraws the window it is typed in.\n"
           "Without a file, or with more than one argument, loads tavi.bmp from the working\n"
           "folder. A file whose name starts with '-' is given as ./-name. Exit status 1 when\n"
           "the file cannot be shown.\n";
}

// Loads fileName and computes every image and table the panels show. Prints the "[ERROR] " line
// and returns false when the image cannot be shown.
bool loadAndProcess() {
    if (!bmp.read(fileName.c_str())) {
        std::cout << "[ERROR] " << bmp.getError() << std::endl;
        return false;
    }
    imageX = bmp.getWidth();
    imageY = bmp.getHeight();
    if (imageX <= 0 || imageY <= 0) {
        std::cout << "[ERROR] The image has no pixels to show." << std::endl;
        return false;
    }
    initSharedMem();
    Image::convertToGray(bmp, grayBuf);
    inBuf = grayBuf;

    dip::getHistogram(inBuf, imageX, imageY, histogram, HISTO_SIZE);
    dip::getSumHistogram(inBuf, imageX, imageY, sumHistogram, HISTO_SIZE);

    // Floating-point divisions; imageX * imageY stays in int, since the reader limits the pixel
    // count to 2^31 - 1.
    unsigned int maxCount = getMaxHistogram(histogram, HISTO_SIZE);
    histoScale = static_cast<float>(imageY - 1) / static_cast<float>(maxCount);
    sumHistoScale = static_cast<float>(imageY - 1) / static_cast<float>(imageX * imageY);

    dip::equalizeHistogram(inBuf, imageX, imageY, outBuf);
    dip::getHistogram(outBuf, imageX, imageY, equalHistogram, HISTO_SIZE);
    dip::getSumHistogram(outBuf, imageX, imageY, sumEqualHistogram, HISTO_SIZE);
    return true;
}

int main(int argc, char** argv) {
    // Options are only ever the one argument, and are answered before any file is read or the
    // toolkit starts.
    const std::string option = argc == 2 ? argv[1] : "";
    if (option == "-h" || option == "--help") {
        printHelp(argv[0]);
        return 0;
    }
    if (option == "--version") {
        std::cout << "histview " HISTVIEW_VERSION "\n";
        return 0;
    }
    if (argc == 2) {
        fileName = argv[1];
    } else {
        std::cout << "Usage: " << argv[0] << " <BMP image-file>\n";
        fileName = FILE_NAME;
        std::cout << "\nUse default image \"" << fileName << "\"" << std::endl;
    }

    try {
        if (!loadAndProcess()) return 1;
    } catch (const std::bad_alloc&) {
        clearSharedMem();
        std::cout << "[ERROR] Not enough memory for the image." << std::endl;
        return 1;
    }

    // The toolkit sees the command line only now, after the image is loaded.
    mainWin = initGLUT(argc, argv);
    initGL();
    glutMainLoop();
    return 0;
}
