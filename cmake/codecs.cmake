# The field's decoders behind the image library: libpng, libjpeg-turbo (its libjpeg API), libtiff,
# giflib and libwebp, found in the including folder; HISTVIEW_CODECS names their targets.
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(TIFF REQUIRED)
find_package(GIF REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)
set(HISTVIEW_CODECS PNG::PNG JPEG::JPEG TIFF::TIFF GIF::GIF PkgConfig::WEBP)
