// The terminal presenter: the shown text page through ncurses, in the terminal's
// own colours and characters. The terminal is given back on every way out.
#define NCURSES_WIDECHAR 1
#include "platform/display.h"
#include "platform/event.h"
#include "platform/font.h"
#include "platform/keyboard.h"
#include "platform/serial.h"
#include "platform/surface.h"
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curses.h>
#include <langinfo.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

static SCREEN* scr;
static int in_fd = -1;             // descriptor the keys come from
static int out_fd = -1;            // descriptor the screen goes to
static bool in_tty;                // the keys come from a terminal
static bool utf8;                  // the terminal takes UTF-8 characters
static bool wide_pairs;            // 16 foreground colours as colours (else bright = bold)
static bool colour;                // colour pairs are set up
static uint32_t drawn_serial = ~0u;
static int drawn_page = -1;
static bool tio_saved;
static termios saved_tio;
// Restores the terminal from a signal handler: leave the full-screen mode, plain
// attributes, visible cursor. Filled while the screen opens.
static char restore_seq[128];
static size_t restore_len;
static const int fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGABRT, SIGFPE};
static struct sigaction old_fatal[5];
static bool atexit_done;
static bool fatal_installed;     // our handlers stand in front of old_fatal

int curses_key_code(uint32_t ch, bool function_key)
{
    if (!function_key) {
        if (ch == 3) return KEYCODE_BREAK;
        if (ch == '\r' || ch == '\n') return 13;
        if (ch == 127 || ch == 8) return 8;
        if (ch == 0) return KEYCODE_NONE;
        if (ch < 0x80) return (int)ch;
        return unicode_to_cp437(ch);
    }
    if (ch >= (uint32_t)KEY_F(1) && ch <= (uint32_t)KEY_F(10)) return 0x13B + (int)(ch - KEY_F(1));
    switch (ch) {
    case KEY_UP: return 0x148;
    case KEY_DOWN: return 0x150;
    case KEY_LEFT: return 0x14B;
    case KEY_RIGHT: return 0x14D;
    case KEY_HOME: case KEY_A1: return 0x147;
    case KEY_END: case KEY_C1: return 0x14F;
    case KEY_PPAGE: case KEY_A3: return 0x149;
    case KEY_NPAGE: case KEY_C3: return 0x151;
    case KEY_DC: return 0x153;
    case KEY_IC: return 0x152;
    case KEY_BACKSPACE: return 8;
    case KEY_ENTER: return 13;
    case KEY_BREAK: return KEYCODE_BREAK;
    }
    return KEYCODE_NONE;
}

// VGA colour numbers run blue-green-red, the terminal's red-green-blue.
static int ansi_colour(int vga) { return "\0\4\2\6\1\5\3\7"[vga & 7] + (vga & 8); }

static void restore_now()
{
    if (restore_len) {
        ssize_t r = write(out_fd, restore_seq, restore_len);
        (void)r;
    }
    if (tio_saved) tcsetattr(in_fd, TCSANOW, &saved_tio);
}

static void on_fatal(int sig)
{
    restore_now();
    for (size_t i = 0; i < sizeof fatal_signals / sizeof fatal_signals[0]; i++)
        if (fatal_signals[i] == sig) sigaction(sig, &old_fatal[i], nullptr);
    raise(sig);
}

static void at_exit_restore()
{
    if (scr) terminal_close();
}

static void add_seq(const char* cap)
{
    char* s = tigetstr(cap);
    if (!s || s == (char*)-1) return;
    size_t n = strlen(s);
    if (restore_len + n >= sizeof restore_seq) return;
    memcpy(restore_seq + restore_len, s, n);
    restore_len += n;
}

static bool open_on(FILE* out, FILE* in, const char* term, char* err, size_t err_size)
{
    // Characters beyond ASCII need a UTF-8 locale; take the user's, else C.UTF-8.
    setlocale(LC_CTYPE, "");
    utf8 = strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    if (!utf8 && setlocale(LC_CTYPE, "C.UTF-8")) utf8 = strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    in_fd = fileno(in);
    in_tty = isatty(in_fd);
    out_fd = fileno(out);
    tio_saved = tcgetattr(in_fd, &saved_tio) == 0;
    scr = newterm(term, out, in);
    if (!scr) {
        snprintf(err, err_size, "cannot drive the terminal (TERM=%s)", getenv("TERM") ? getenv("TERM") : "");
        return false;
    }
    set_term(scr);
    raw();
    noecho();
    nonl();
    intrflush(stdscr, FALSE);
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    set_escdelay(25);
    curs_set(0);
    colour = false;
    if (has_colors() && start_color() == OK) {
        wide_pairs = COLORS >= 16 && COLOR_PAIRS > 16 * 8;
        if (wide_pairs || COLOR_PAIRS > 8 * 8) {
            colour = true;
            for (int bg = 0; bg < 8; bg++)
                for (int fg = 0; fg < (wide_pairs ? 16 : 8); fg++)
                    init_pair((short)(1 + fg + bg * (wide_pairs ? 16 : 8)), (short)ansi_colour(fg),
                              (short)ansi_colour(bg));
        }
    }
    restore_len = 0;
    add_seq("rmcup");
    add_seq("sgr0");
    add_seq("cnorm");
    drawn_page = -1;
    return true;
}

bool terminal_open(char* err, size_t err_size)
{
    if (!open_on(stdout, stdin, nullptr, err, err_size)) return false;
    // From here on a hang-up or termination must end through the normal shutdown,
    // which gives the terminal back.
    plat_install_signals();
    struct sigaction sa {};
    sa.sa_handler = on_fatal;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < sizeof fatal_signals / sizeof fatal_signals[0]; i++)
        sigaction(fatal_signals[i], &sa, &old_fatal[i]);
    fatal_installed = true;
    if (!atexit_done) atexit(at_exit_restore);
    atexit_done = true;
    // Only a terminal wakes the wait when a key comes: a file or /dev/null would
    // always look readable and turn the wait into a spin.
    if (in_tty) plat_event_watch_fd(in_fd);
    return true;
}

bool terminal_open_on(FILE* out, FILE* in, const char* term)
{
    char err[128];
    return open_on(out, in, term, err, sizeof err);
}

static void put_cell(int row, int col, uint8_t ch, uint8_t attr)
{
    wchar_t wc[2] = {L' ', 0};
    if (utf8) {
        uint32_t u = cp437_unicode[ch];
        wc[0] = u == 0 || u == 0xA0 ? L' ' : (wchar_t)u;
    } else {
        // An ASCII terminal: the few symbols the screens use, drawn as near as it can.
        wc[0] = ch >= 0x20 && ch < 0x7F ? ch : ch == 0x18 ? '^' : ch == 0x19 ? 'v' : ch == 0x1A ? '>'
              : ch == 0x1B ? '<' : ch == 0xF8 ? 'o' : ch == 0 ? ' ' : '?';
    }
    int fg = attr & 15, bg = (attr >> 4) & 7;
    attr_t a = A_NORMAL;
    short pair = 0;
    if (colour) {
        if (wide_pairs) pair = (short)(1 + fg + bg * 16);
        else {
            pair = (short)(1 + (fg & 7) + bg * 8);
            if (fg & 8) a |= A_BOLD;
        }
    } else if (fg & 8) {
        a |= A_BOLD;
    }
    cchar_t cc;
    setcchar(&cc, wc, a, pair, nullptr);
    mvwadd_wch(stdscr, row, col, &cc); // the last cell of the screen reports ERR yet is drawn
}

bool terminal_present()
{
    if (!scr) return false;
    int page = shown_page();
    if (page == drawn_page && text_serial[page] == drawn_serial) return false;
    drawn_page = page;
    drawn_serial = text_serial[page];
    for (int r = 0; r < TEXT_SCREEN_ROWS; r++)
        for (int c = 0; c < TEXT_SCREEN_COLS; c++) put_cell(r, c, cell_char[page][r][c], cell_colour[page][r][c]);
    curs_set(text_cursor_hidden ? 0 : 1);
    wnoutrefresh(stdscr);
    doupdate();
    return true;
}

bool terminal_pump()
{
    if (!scr) return false;
    bool any = false;
    wint_t ch;
    int r;
    while ((r = wget_wch(stdscr, &ch)) != ERR) {
        any = true;
        if (r == KEY_CODE_YES && ch == KEY_RESIZE) {
            clearok(curscr, TRUE);
            drawn_page = -1;
            continue;
        }
        int code = curses_key_code((uint32_t)ch, r == KEY_CODE_YES);
        if (code == KEYCODE_BREAK) display_break();
        else if (code > 0) key_push(code);
    }
    // A terminal that went away (the line hung up) gives no more keys: stop as for a hang-up.
    pollfd p = {in_fd, POLLIN, 0};
    if (in_tty && poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        plat_event_unwatch_fd(in_fd);
        display_break();
    }
    return any;
}

void terminal_beep()
{
    if (scr) beep();
}

void terminal_close()
{
    if (!scr) return;
    plat_event_unwatch_fd(in_fd);
    endwin();
    delscreen(scr);
    scr = nullptr;
    restore_len = 0;
    if (fatal_installed) {
        for (size_t i = 0; i < sizeof fatal_signals / sizeof fatal_signals[0]; i++)
            sigaction(fatal_signals[i], &old_fatal[i], nullptr);
    }
    fatal_installed = false;
    fflush(stdout);
}
