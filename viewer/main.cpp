// main.cpp: histview, a viewer of histogram equalization.
//
// Loads one BMP image, computes its histogram, its cumulative histogram and its equalized copy
// with the tables of that copy, all before any window opens, then shows them in a 3W x 2H GLUT
// window of six W x H panels:
//
//     original image      | original histogram  | cumulative histogram
//     enhanced image      | equalized histogram | cumulative equalized histogram
//
// W x H is the image size when that grid fits the screen and the GL and X limits; otherwise both
// images are shown reduced by area averaging to the largest W x H that fits (panel_fit.h), and the
// plots draw the full-size tables scaled to the panel height.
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
#include "panel_fit.h"
#include "version.h"

// Number of gray levels, and so of entries of every histogram table.
constexpr int HISTO_SIZE = 256;

// A std::string, not a fixed array, so that a file name of any length is loaded as given.
std::string fileName;
const char* FILE_NAME = "tavi.bmp";  // relative to the working directory
Image::Bmp bmp;

int imageX = 0;  // image width in pixels
int imageY = 0;  // image height in pixels
int panelX = 0;  // width of every panel in pixels: imageX, or less when the image is reduced
int panelY = 0;  // height of every panel in pixels: imageY, or less

// Gray levels, top row first, rows packed: imageX * imageY of them until initPanelImages, which
// leaves panelX * panelY. inBuf owns nothing: it points at grayBuf, the gray of the image's
// colours.
const unsigned char* inBuf = nullptr;
unsigned char* grayBuf = nullptr;  // the gray the file shows (Image::convertToGray), owned
unsigned char* outBuf = nullptr;   // the equalized image, same layout, owned

// Tables of HISTO_SIZE counts, owned.
unsigned int* histogram = nullptr;          // of inBuf
unsigned int* equalHistogram = nullptr;     // of outBuf
unsigned int* sumHistogram = nullptr;       // cumulative, of inBuf
unsigned int* sumEqualHistogram = nullptr;  // cumulative, of outBuf

// Panel pixels per count: the largest bin of histogram, and the pixel count (the last entry of
// either cumulative table), both come out panelY - 1 pixels high.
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

// Allocates the four tables and grayBuf; imageX and imageY must be set. outBuf comes later, once
// the file's own pixels are released, so that the image is never held four times over. Running
// out of memory throws std::bad_alloc, which main catches, so the result is always true.
bool initSharedMem() {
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

// One image panel: buf (panelX x panelY) drawn one pixel per pixel, first row at the top, and its
// label.
void drawImagePanel(int win, const unsigned char* buf, const char* label, const float color[4]) {
    glutSetWindow(win);
    glClear(GL_COLOR_BUFFER_BIT);
    glRasterPos2i(0, panelY);  // top-left corner; y grows upward
    glPixelZoom(1.0f, -1.0f);  // successive rows go downward
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glDrawPixels(panelX, panelY, GL_LUMINANCE, GL_UNSIGNED_BYTE, buf);
    glPixelZoom(1.0f, 1.0f);
    drawString(label, 1, panelY - 14, color, font);
    glutSwapBuffers();
}

// One plot panel: bin i of table as a vertical line through the centre of pixel column i,
// x = i + 0.5, so that it lights column i on any conforming rasterizer (a line on the boundary
// x = i may land on either side), from the bottom edge up to table[i] * scale pixels; and a white
// label.
void drawPlotPanel(int win, const unsigned int* table, float scale, const float barColor[3],
                   const char* label) {
    glutSetWindow(win);
    glClear(GL_COLOR_BUFFER_BIT);
    glColor3fv(barColor);
    glBegin(GL_LINES);
    for (int i = 0; i < HISTO_SIZE; ++i) {
        const float x = static_cast<float>(i) + 0.5f;
        glVertex2f(x, 0.0f);
        glVertex2f(x, static_cast<float>(table[i]) * scale);
    }
    glEnd();
    drawString(label, 1, panelY - 14, WHITE, font);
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
// (y down), in units of the panel size: columns images, histograms, cumulative histograms; rows
// original, equalized.
void (*const PANEL_DISPLAY[6])() = {displaySubWin1CB, displaySubWin2CB, displaySubWin3CB,
                                    displaySubWin4CB, displaySubWin5CB, displaySubWin6CB};
const int PANEL_COLUMN[6] = {0, 0, 1, 1, 2, 2};
const int PANEL_ROW[6] = {0, 1, 0, 1, 0, 1};
int* const PANEL_WIN[6] = {&subWin1, &subWin2, &subWin3, &subWin4, &subWin5, &subWin6};

// Pins every panel to its cell at the panel size, whatever the main window's size, and gives it
// coordinates of one unit per pixel: x from 0 (left) to panelX, y from 0 (bottom) to panelY.
void reshapeCB(int width, int height) {
    glViewport(0, 0, width, height);
    for (int p = 0; p < 6; ++p) {
        glutSetWindow(*PANEL_WIN[p]);
        glutPositionWindow(PANEL_COLUMN[p] * panelX, PANEL_ROW[p] * panelY);
        glutReshapeWindow(panelX, panelY);
        glViewport(0, 0, panelX, panelY);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glOrtho(0.0, panelX, 0.0, panelY, -1.0, 1.0);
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

// Chooses the panel size (panelX, panelY) for the screen and the GL limits, printing the one
// notice line when the image is reduced; creates the main window (3 x 2 panels at screen position
// (0, 0), titled argv[0]) and its six panels, and registers the callbacks. Returns the main
// window's id.
int initGLUT(int argc, char** argv) {
    glutInit(&argc, argv);
    glutInitDisplayMode(GLUT_RGB | GLUT_DOUBLE);
    const panelfit::Size screen = {glutGet(GLUT_SCREEN_WIDTH), glutGet(GLUT_SCREEN_HEIGHT)};
    const panelfit::Size image = {imageX, imageY};

    // GL's viewport limit needs a context, and GLUT gives one only with a window: the main window
    // is created at the size the screen allows and, in the rare case that the limit is smaller,
    // resized to fit before the main loop starts, and so before any panel is drawn. On this
    // machine's Mesa the limit (16384) is beyond any grid a screen holds.
    const panelfit::Size anyViewport = {panelfit::MAX_WINDOW_COORD, panelfit::MAX_WINDOW_COORD};
    const panelfit::Size first =
        panelfit::choosePanelSize(image, panelfit::panelLimit(screen, anyViewport));
    glutInitWindowSize(panelfit::GRID_COLUMNS * first.width, panelfit::GRID_ROWS * first.height);
    glutInitWindowPosition(0, 0);
    int handle = glutCreateWindow(argv[0]);
    GLint dims[2] = {0, 0};
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, dims);
    const panelfit::Size maxViewport = {dims[0], dims[1]};
    const panelfit::Size panel =
        panelfit::choosePanelSize(image, panelfit::panelLimit(screen, maxViewport));
    if (!(panel == first))
        glutReshapeWindow(panelfit::GRID_COLUMNS * panel.width, panelfit::GRID_ROWS * panel.height);
    panelX = panel.width;
    panelY = panel.height;
    const std::string notice = panelfit::reductionNotice(image, screen, maxViewport);
    if (!notice.empty()) std::cout << notice << std::endl;

    glutDisplayFunc(displayCB);
    glutReshapeFunc(reshapeCB);
    glutKeyboardFunc(keyboardCB);
    for (int p = 0; p < 6; ++p) {
        *PANEL_WIN[p] = glutCreateSubWindow(handle, PANEL_COLUMN[p] * panelX, PANEL_ROW[p] * panelY,
                                            panelX, panelY);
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
           "the file cannot be shown. A sample image is installed as share/histview/tavi.bmp\n"
           "under the install prefix: /usr/share/histview/tavi.bmp from the package.\n";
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
    bmp.init();  // only the gray is shown from here on
    outBuf = new unsigned char[imageX * imageY];

    dip::getHistogram(inBuf, imageX, imageY, histogram, HISTO_SIZE);
    dip::getSumHistogram(inBuf, imageX, imageY, sumHistogram, HISTO_SIZE);
    dip::equalizeHistogram(inBuf, imageX, imageY, outBuf);
    dip::getHistogram(outBuf, imageX, imageY, equalHistogram, HISTO_SIZE);
    dip::getSumHistogram(outBuf, imageX, imageY, sumEqualHistogram, HISTO_SIZE);
    return true;
}

// The area-averaged reduction of the full-size image full to panelX x panelY; releases full.
unsigned char* reducedToPanel(unsigned char* full) {
    unsigned char* shown = new unsigned char[panelX * panelY];
    panelfit::reduceArea(full, {imageX, imageY}, shown, {panelX, panelY});
    delete[] full;
    return shown;
}

// After initGLUT has chosen the panel size: replaces both images by their reductions when the
// panels are smaller than the image, so that no full-size buffer outlives start-up, and sets the
// plot scales for the panel height. The tables stay those of the full-size images.
void initPanelImages() {
    if (panelX != imageX || panelY != imageY) {
        grayBuf = reducedToPanel(grayBuf);
        inBuf = grayBuf;
        outBuf = reducedToPanel(outBuf);
    }
    // Floating-point divisions; imageX * imageY stays in int, since the reader limits the pixel
    // count to 2^31 - 1.
    unsigned int maxCount = getMaxHistogram(histogram, HISTO_SIZE);
    histoScale = static_cast<float>(panelY - 1) / static_cast<float>(maxCount);
    sumHistoScale = static_cast<float>(panelY - 1) / static_cast<float>(imageX * imageY);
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
        // The toolkit sees the command line only now, after the image is loaded.
        mainWin = initGLUT(argc, argv);
        initPanelImages();
    } catch (const std::bad_alloc&) {
        clearSharedMem();
        std::cout << "[ERROR] Not enough memory for the image." << std::endl;
        return 1;
    }
    initGL();
    glutMainLoop();
    return 0;
}
