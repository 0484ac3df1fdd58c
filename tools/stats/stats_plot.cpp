// The plot is laid out once as a list of primitives (lines, marks, text) in pixel
// coordinates; the SVG writer prints them as elements, the PNG writer rasterises them
// (Bresenham lines, the console font's 8 x 16 glyphs) and writes through libpng.
#include "stats_plot.h"
#include "platform/display/font.h"
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <png.h>
#include <unistd.h>

namespace {

constexpr int width = 800, height = 600;
constexpr int left = 96, right = 24, top = 44, bottom = 64;
constexpr int pw = width - left - right, ph = height - top - bottom;

struct prim {
    enum kind_t { line, text, box } kind = line;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    unsigned rgb = 0;
    int dash = 0;        // lines: on/off length in pixels, 0 solid
    int anchor = 0;      // text: 0 starts, 1 centred, 2 ends at x0
    bool filled = false; // box: filled white under its frame
    bool vertical = false; // text read from the bottom up
    std::string s, sup;  // text and its superscript
};

const unsigned palette[] = {0x1050A0, 0xC06000, 0x208020, 0xA02080, 0x008080, 0x806000, 0x404040, 0xD02020, 0x6060D0};

struct guide {
    const char* noise;
    double slope;
};

// The slopes of sigma(tau) for each power-law noise, by estimator.
std::vector<guide> guides_of(const std::string& type)
{
    if (type == "mdev")
        return {{"white PM", -1.5}, {"flicker PM", -1}, {"white FM", -0.5}, {"flicker FM", 0}, {"random-walk FM", 0.5}};
    if (type == "tdev")
        return {{"white PM", -0.5}, {"flicker PM", 0}, {"white FM", 0.5}, {"flicker FM", 1}, {"random-walk FM", 1.5}};
    if (type == "mtie" || type == "tierms")
        return {{"white PM", 0}, {"white FM", 0.5}, {"flicker FM", 1}, {"random-walk FM", 1.5}};
    std::vector<guide> g = {{"white, flicker PM", -1}, {"white FM", -0.5}, {"flicker FM", 0}, {"random-walk FM", 0.5}};
    if (type == "hdev" || type == "ohdev") {
        g.push_back({"flicker-walk FM", 1});
        g.push_back({"random-run FM", 1.5});
    }
    return g;
}

void add_line(std::vector<prim>& out, double x0, double y0, double x1, double y1, unsigned rgb, int dash = 0)
{
    prim p;
    p.kind = prim::line;
    p.x0 = x0, p.y0 = y0, p.x1 = x1, p.y1 = y1, p.rgb = rgb, p.dash = dash;
    out.push_back(p);
}

void add_text(std::vector<prim>& out, double x, double y, const std::string& s, int anchor, unsigned rgb = 0,
              const std::string& sup = "", bool vertical = false)
{
    prim p;
    p.kind = prim::text;
    p.x0 = x, p.y0 = y, p.s = s, p.sup = sup, p.anchor = anchor, p.rgb = rgb, p.vertical = vertical;
    out.push_back(p);
}

// The layout; false where nothing can be drawn.
bool layout(const plot_spec& spec, std::vector<prim>& out)
{
    double xmin = INFINITY, xmax = -INFINITY, ymin = INFINITY, ymax = -INFINITY;
    bool any_time = false, any_freq = false;
    for (const plot_series& s : spec.series)
        for (const plot_point& p : s.pts) {
            if (!(p.tau > 0.0) || !(p.dev > 0.0)) continue;
            (s.time_dev ? any_time : any_freq) = true;
            xmin = fmin(xmin, log10(p.tau));
            xmax = fmax(xmax, log10(p.tau));
            double lo = p.lo > 0.0 ? p.lo : p.dev, hi = p.hi > 0.0 ? p.hi : p.dev;
            ymin = fmin(ymin, log10(lo));
            ymax = fmax(ymax, log10(hi));
        }
    if (!(xmin <= xmax) || !(ymin <= ymax)) return false;
    xmin = floor(xmin);
    xmax = ceil(xmax) > xmin ? ceil(xmax) : xmin + 1;
    ymin = floor(ymin);
    ymax = ceil(ymax) > ymin ? ceil(ymax) : ymin + 1;
    auto X = [&](double lt) { return left + (lt - xmin) / (xmax - xmin) * pw; };
    auto Y = [&](double lv) { return top + (ymax - lv) / (ymax - ymin) * ph; };
    // Grid: decades, and the 2 .. 9 of each where the decades are few.
    for (double d = xmin; d <= xmax; d++) {
        add_line(out, X(d), top, X(d), top + ph, 0xC8C8C8);
        add_line(out, X(d), top + ph, X(d), top + ph + 6, 0x000000);
        add_text(out, X(d), top + ph + 24, "10", 1, 0, std::to_string((int)d));
        if (xmax - xmin <= 8 && d < xmax)
            for (int k = 2; k <= 9; k++) add_line(out, X(d + log10(k)), top + ph, X(d + log10(k)), top + ph + 3, 0);
    }
    for (double d = ymin; d <= ymax; d++) {
        add_line(out, left, Y(d), left + pw, Y(d), 0xC8C8C8);
        add_line(out, left - 6, Y(d), left, Y(d), 0x000000);
        add_text(out, left - 10, Y(d) + 5, "10", 2, 0, std::to_string((int)d));
        if (ymax - ymin <= 8 && d < ymax)
            for (int k = 2; k <= 9; k++) add_line(out, left - 3, Y(d + log10(k)), left, Y(d + log10(k)), 0);
    }
    prim frame;
    frame.kind = prim::box;
    frame.x0 = left, frame.y0 = top, frame.x1 = left + pw, frame.y1 = top + ph;
    out.push_back(frame);
    add_text(out, width / 2.0, 26, spec.title, 1);
    add_text(out, left + pw / 2.0, height - 14, "averaging time \xCF\x84, s", 1);
    std::string ylab = any_time && any_freq ? "deviation (fractional; time deviations in s)"
                       : any_time           ? "time deviation, s"
                                            : "\xCF\x83(\xCF\x84), fractional frequency";
    add_text(out, 22, top + ph / 2.0, ylab, 1, 0, "", true);
    // The guides through the first point of the first series, cut at the frame, each
    // named at its end.
    const plot_point* p0 = nullptr;
    if (!spec.series.empty())
        for (const plot_point& p : spec.series[0].pts)
            if (p.tau > 0.0 && p.dev > 0.0) {
                p0 = &p;
                break;
            }
    if (p0 && !spec.guides.empty()) {
        double lt0 = log10(p0->tau), lv0 = log10(p0->dev);
        int k = 0;
        for (const guide& g : guides_of(spec.guides)) {
            double lt1 = xmax, lv1 = lv0 + g.slope * (xmax - lt0);
            if (lv1 > ymax) lt1 = lt0 + (ymax - lv0) / g.slope, lv1 = ymax;
            if (lv1 < ymin) lt1 = lt0 + (ymin - lv0) / g.slope, lv1 = ymin;
            if (!(lt1 > lt0)) continue;
            add_line(out, X(lt0), Y(lv0), X(lt1), Y(lv1), 0x90A8C0, 5);
            // Alternate the names above and below the line's end so that neighbours part.
            add_text(out, X(lt1) - 4, Y(lv1) + (k++ % 2 ? 16 : -6), g.noise, 2, 0x5078A0);
        }
    }
    // Each series: its curve, its points, its error bars.
    for (size_t k = 0; k < spec.series.size(); k++) {
        unsigned rgb = palette[k % (sizeof palette / sizeof palette[0])];
        bool have = false;
        double lx = 0, ly = 0;
        for (const plot_point& p : spec.series[k].pts) {
            if (!(p.tau > 0.0) || !(p.dev > 0.0)) continue;
            double x = X(log10(p.tau)), y = Y(log10(p.dev));
            if (have) add_line(out, lx, ly, x, y, rgb);
            have = true;
            lx = x, ly = y;
            if (p.lo > 0.0 && p.hi > 0.0) {
                double y0 = Y(log10(p.lo)), y1 = Y(log10(p.hi));
                add_line(out, x, y0, x, y1, rgb);
                add_line(out, x - 4, y0, x + 4, y0, rgb);
                add_line(out, x - 4, y1, x + 4, y1, rgb);
            }
            for (int d = -2; d <= 2; d++) add_line(out, x - 3, y + d, x + 3, y + d, rgb);
        }
    }
    // The legend inside the frame, in the corner that covers the fewest points.
    const double lw = 158, lh = 8 + 20.0 * (double)spec.series.size();
    double best_x = left + pw - lw - 8, best_y = top + 8;
    int fewest = -1;
    for (int corner = 0; corner < 4; corner++) {
        double cx = corner % 2 ? left + 8 : left + pw - lw - 8, cy = corner < 2 ? top + 8 : top + ph - lh - 8;
        int in = 0;
        for (const plot_series& sr : spec.series)
            for (const plot_point& p : sr.pts) {
                if (!(p.tau > 0.0) || !(p.dev > 0.0)) continue;
                double x = X(log10(p.tau)), y = Y(log10(p.dev));
                in += x >= cx - 10 && x <= cx + lw + 10 && y >= cy - 10 && y <= cy + lh + 10;
            }
        if (fewest < 0 || in < fewest) fewest = in, best_x = cx, best_y = cy;
    }
    double lx = best_x + 8, ly = best_y + 4;
    prim lb;
    lb.kind = prim::box;
    lb.x0 = best_x, lb.y0 = best_y, lb.x1 = best_x + lw, lb.y1 = best_y + lh;
    lb.rgb = 0x808080;
    lb.filled = true;
    out.push_back(lb);
    for (size_t k = 0; k < spec.series.size(); k++) {
        unsigned rgb = palette[k % (sizeof palette / sizeof palette[0])];
        double y = ly + 20.0 * (double)k + 8;
        add_line(out, lx, y, lx + 24, y, rgb);
        for (int d = -2; d <= 2; d++) add_line(out, lx + 9, y + d, lx + 15, y + d, rgb);
        add_text(out, lx + 32, y + 5, spec.series[k].name, 0);
    }
    return true;
}

// ---- SVG

std::string xml(const std::string& s)
{
    std::string o;
    for (char c : s) {
        if (c == '<') o += "&lt;";
        else if (c == '>') o += "&gt;";
        else if (c == '&') o += "&amp;";
        else if (c == '"') o += "&quot;";
        else if ((unsigned char)c >= 32 || c == '\t') o += c;
    }
    return o;
}

std::string svg_of(const std::vector<prim>& ps)
{
    std::string o;
    char b[512];
    snprintf(b, sizeof b,
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
             "font-family=\"sans-serif\" font-size=\"13\">\n<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
             width, height, width, height);
    o += b;
    for (const prim& p : ps) {
        if (p.kind == prim::line) {
            snprintf(b, sizeof b, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#%06X\"%s/>\n", p.x0,
                     p.y0, p.x1, p.y1, p.rgb, p.dash ? " stroke-dasharray=\"5 5\"" : "");
            o += b;
        } else if (p.kind == prim::box) {
            snprintf(b, sizeof b, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\" stroke=\"#%06X\"/>\n",
                     p.x0, p.y0, p.x1 - p.x0, p.y1 - p.y0, p.filled ? "white" : "none", p.rgb);
            o += b;
        } else {
            const char* anchor = p.anchor == 0 ? "start" : p.anchor == 1 ? "middle" : "end";
            if (p.vertical)
                snprintf(b, sizeof b, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"%s\" fill=\"#%06X\" transform=\"rotate(-90 %.1f %.1f)\">",
                         p.x0, p.y0, anchor, p.rgb, p.x0, p.y0);
            else
                snprintf(b, sizeof b, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"%s\" fill=\"#%06X\">", p.x0, p.y0,
                         anchor, p.rgb);
            o += b;
            o += xml(p.s);
            if (!p.sup.empty()) o += "<tspan dy=\"-7\" font-size=\"10\">" + xml(p.sup) + "</tspan>";
            o += "</text>\n";
        }
    }
    o += "</svg>\n";
    return o;
}

// ---- PNG

struct canvas {
    std::vector<unsigned char> px = std::vector<unsigned char>((size_t)width * height * 3, 255);
    void dot(int x, int y, unsigned rgb)
    {
        if (x < 0 || y < 0 || x >= width || y >= height) return;
        unsigned char* p = &px[((size_t)y * width + x) * 3];
        p[0] = (unsigned char)(rgb >> 16);
        p[1] = (unsigned char)(rgb >> 8);
        p[2] = (unsigned char)rgb;
    }
    void line(int x0, int y0, int x1, int y1, unsigned rgb, int dash)
    {
        int dx = abs(x1 - x0), dy = -abs(y1 - y0), sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1, e = dx + dy;
        for (int k = 0; k < 4 * (width + height); k++) {
            if (dash <= 0 || (k / dash) % 2 == 0) dot(x0, y0, rgb);
            if (x0 == x1 && y0 == y1) break;
            int e2 = 2 * e;
            if (e2 >= dy) e += dy, x0 += sx;
            if (e2 <= dx) e += dx, y0 += sy;
        }
    }
    // UTF-8 text in the console font's glyphs, baseline at y (or, vertical, read upwards from x).
    void text(double fx, double fy, const std::string& s, int anchor, bool vertical, unsigned rgb, int* advance)
    {
        std::vector<int> glyphs;
        for (size_t i = 0; i < s.size();) {
            unsigned char c = (unsigned char)s[i];
            uint32_t u = c;
            int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
            if (len > 1) {
                u = c & (0x7F >> len);
                for (int k = 1; k < len && i + (size_t)k < s.size(); k++) u = (u << 6) | ((unsigned char)s[i + (size_t)k] & 0x3F);
            }
            i += (size_t)len;
            int g = unicode_to_cp437(u);
            glyphs.push_back(g < 0 ? '?' : g);
        }
        int w = 8 * (int)glyphs.size();
        int shift = anchor == 0 ? 0 : anchor == 1 ? w / 2 : w;
        int x = (int)lround(fx), y = (int)lround(fy);
        for (size_t k = 0; k < glyphs.size(); k++) {
            for (int r = 0; r < 16; r++)
                for (int col = 0; col < 8; col++) {
                    if (!(font_glyphs[glyphs[k]][r] & (0x80 >> col))) continue;
                    int gx = (int)k * 8 + col - shift, gy = r - 12;
                    if (vertical) dot(x + gy, y - gx, rgb);
                    else dot(x + gx, y + gy, rgb);
                }
        }
        if (advance) *advance = w - shift;
    }
};

bool write_png(const char* path, const canvas& c, std::string* err)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    FILE* f = fd >= 0 ? fdopen(fd, "wbe") : nullptr;
    if (!f) {
        if (fd >= 0) close(fd);
        *err = std::string("cannot write ") + path + ": " + strerror(errno);
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        *err = std::string("cannot write ") + path;
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; y++) png_write_row(png, &c.px[(size_t)y * width * 3]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    if (fclose(f) != 0) {
        *err = std::string("cannot write ") + path;
        return false;
    }
    return true;
}

} // namespace

bool write_stats_plot(const char* path, const plot_spec& spec, std::string* err, std::string* note)
{
    std::vector<prim> ps;
    if (!layout(spec, ps)) {
        *err = "nothing to plot";
        return false;
    }
    size_t n = strlen(path);
    if (n >= 4 && strcasecmp(path + n - 4, ".svg") == 0) {
        std::string svg = svg_of(ps);
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        bool ok = fd >= 0 && write(fd, svg.data(), svg.size()) == (ssize_t)svg.size();
        if (fd >= 0 && close(fd) != 0) ok = false;
        if (!ok) *err = std::string("cannot write ") + path + ": " + strerror(errno);
        return ok;
    }
    char ferr[128] = "";
    bool text = load_font(spec.font_path.c_str(), ferr, sizeof ferr);
    if (!text && note) *note = "the PNG has no text (" + std::string(ferr) + "); an .svg plot has it";
    canvas c;
    for (const prim& p : ps) {
        if (p.kind == prim::line) {
            c.line((int)lround(p.x0), (int)lround(p.y0), (int)lround(p.x1), (int)lround(p.y1), p.rgb, p.dash);
        } else if (p.kind == prim::box) {
            int x0 = (int)lround(p.x0), y0 = (int)lround(p.y0), x1 = (int)lround(p.x1), y1 = (int)lround(p.y1);
            if (p.filled)
                for (int y = y0; y <= y1; y++) c.line(x0, y, x1, y, 0xFFFFFF, 0);
            c.line(x0, y0, x1, y0, p.rgb, 0);
            c.line(x1, y0, x1, y1, p.rgb, 0);
            c.line(x1, y1, x0, y1, p.rgb, 0);
            c.line(x0, y1, x0, y0, p.rgb, 0);
        } else if (text) {
            // The superscript follows the text, raised by half a glyph.
            int adv = 0;
            int w = 8 * (int)(p.s.size() + p.sup.size());
            double x = p.anchor == 0 ? p.x0 : p.anchor == 1 ? p.x0 - w / 2.0 : p.x0 - w;
            if (p.sup.empty()) {
                c.text(p.x0, p.y0, p.s, p.anchor, p.vertical, p.rgb, &adv);
            } else {
                c.text(x, p.y0, p.s, 0, p.vertical, p.rgb, &adv);
                c.text(x + adv, p.y0 - 7, p.sup, 0, p.vertical, p.rgb, nullptr);
            }
        }
    }
    return write_png(path, c, err);
}
