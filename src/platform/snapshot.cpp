#include "platform/snapshot.h"
#include "platform/font.h"
#include "platform/surface.h"
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <png.h>
#include <unistd.h>

static bool write_png(FILE* f, const uint8_t* pixels, int w, int h)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, f);
    // Snapshots may be written every few seconds: speed over size.
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, (png_uint_32)w, (png_uint_32)h, 8, PNG_COLOR_TYPE_PALETTE,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color plte[16];
    for (int i = 0; i < 16; i++) plte[i] = {vga_palette[i][0], vga_palette[i][1], vga_palette[i][2]};
    png_set_PLTE(png, info, plte, 16);
    png_write_info(png, info);
    for (int y = 0; y < h; y++) png_write_row(png, pixels + (size_t)y * w);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

static bool write_text(FILE* f)
{
    int page = shown_page(), rows = mode_text_rows(), cols = mode_text_cols();
    char line[CELL_COLS * 3 + 2];
    for (int r = 0; r < rows && r < CELL_ROWS; r++) {
        size_t n = 0;
        for (int c = 0; c < cols && c < CELL_COLS; c++) n += (size_t)cp437_to_utf8(cell_char[page][r][c], line + n);
        line[n++] = '\n';
        if (fwrite(line, 1, n, f) != n) return false;
    }
    return true;
}

bool write_snapshot(const char* path, char* err, size_t err_size)
{
    if (!surf_pixels) {
        snprintf(err, err_size, "no screen");
        return false;
    }
    size_t len = strlen(path);
    bool text = len >= 4 && strcmp(path + len - 4, ".txt") == 0;
    char tmp[300];
    if (snprintf(tmp, sizeof tmp, "%s.tmp%d", path, (int)getpid()) >= (int)sizeof tmp) {
        snprintf(err, err_size, "name too long");
        return false;
    }
    FILE* f = fopen(tmp, "wb");
    if (!f) {
        snprintf(err, err_size, "%s", strerror(errno));
        return false;
    }
    if (!text) render_text_page();
    bool ok = text ? write_text(f) : write_png(f, surf_pixels, surf_width, surf_height);
    ok = fclose(f) == 0 && ok;
    if (ok && rename(tmp, path) != 0) ok = false;
    if (!ok) {
        snprintf(err, err_size, "%s", errno ? strerror(errno) : "write failed");
        unlink(tmp);
    }
    return ok;
}

bool png_of_pixels(const uint8_t* pixels, int w, int h, std::string* out)
{
    char* data = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&data, &size);
    if (!f) return false;
    bool ok = write_png(f, pixels, w, h);
    ok = fclose(f) == 0 && ok;
    if (ok) out->assign(data, size);
    free(data);
    return ok;
}
