#include "support/png_image.h"
#include <csetjmp>
#include <cstdio>
#include <png.h>

rgb_image read_png(const std::string& path)
{
    rgb_image img;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return img;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        fclose(f);
        img.px.clear();
        img.w = img.h = 0;
        return img;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    png_set_palette_to_rgb(png);
    png_set_strip_alpha(png);
    png_read_update_info(png, info);
    img.w = (int)png_get_image_width(png, info);
    img.h = (int)png_get_image_height(png, info);
    img.px.resize((size_t)img.w * img.h * 3);
    for (int y = 0; y < img.h; y++) png_read_row(png, &img.px[(size_t)y * img.w * 3], nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(f);
    return img;
}
