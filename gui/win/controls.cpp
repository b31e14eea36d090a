/*
 * Paints and lays out controls from one palette that each thread chooses once and keeps in
 * thread-local state, next to its brushes and a pointer to the fonts in use. PageLayout creates
 * child controls at zero size and only records where they belong, moving its y position down after
 * each block, until the caller collects the rectangles with take(). An owner-drawn control keeps
 * its kind, glyph, hover and check state packed in its window user data; the hover subclass and
 * toggle_owner_check rewrite that value and invalidate, and draw_owner_control reads it back to
 * paint. create_fonts has to run before glyphs are painted, because it also finds out whether the
 * icon font can be used, and set_draw_fonts before owner-drawn controls are painted.
 */
#include "gui/win/controls.h"

#include <commctrl.h>
#include <dwmapi.h>
#include <uxtheme.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "gui/win/dialogs.h"

namespace quelva::gui {

namespace {

// Holds an address, not a copy, so the palette that choose_palette returns has to outlive the
// thread's use of it.
thread_local const Palette* t_palette = nullptr;
thread_local std::optional<ThemeBrushes> t_brushes;
thread_local const Fonts* t_draw_fonts = nullptr;
// Whether the icon fonts exist; without them glyphs are drawn with shapes
// and characters every font has.
thread_local bool t_icon_font_present = false;

// Gathers two optional inputs and leaves the choice to choose_palette. A missing variable or
// registry value stays an empty optional, so "not set" remains distinct from a stored 0.
const Palette& load_theme() {
  std::optional<std::string> env;
  if (const wchar_t* v = _wgetenv(L"QUELVA_THEME")) env = narrow_lossy(v, wcslen(v));
  std::optional<uint32_t> light;
  DWORD value = 0, size = sizeof value;
  // The type filter makes a value that is not a DWORD fail the call, which then counts as no
  // setting at all.
  if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                   L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size) == ERROR_SUCCESS) {
    light = value;
  }
  return choose_palette(env, light);
}

COLORREF glyph_colour(const Palette& p, GlyphRole r) {
  switch (r) {
    case GlyphRole::Success: return p.success;
    case GlyphRole::Error: return p.error;
    case GlyphRole::Warning: return p.warning;
    default: return p.accent;
  }
}

// Called only when the enumeration has a match, so being called is already the answer; returning 0
// stops the enumeration after the first font.
int CALLBACK font_found(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
  *reinterpret_cast<bool*>(found) = true;
  return 0;
}

bool font_family_exists(const wchar_t* face) {
  LOGFONTW lf{};
  lf.lfCharSet = DEFAULT_CHARSET;
  // The structure starts zeroed and at most LF_FACESIZE - 1 characters are copied, so the name
  // stays terminated even when it is cut.
  wcsncpy(lf.lfFaceName, face, LF_FACESIZE - 1);
  bool found = false;
  HDC dc = GetDC(nullptr);
  EnumFontFamiliesExW(dc, &lf, font_found, reinterpret_cast<LPARAM>(&found), 0);
  ReleaseDC(nullptr, dc);
  return found;
}

// Passing no buffer asks only whether the value exists with the string type; its content is not
// read.
bool fluent_installed() {
  return RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts",
                      L"Segoe Fluent Icons (TrueType)", RRF_RT_REG_SZ, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

void ellipse(HDC dc, RECT r, COLORREF fill, COLORREF outline) {
  HBRUSH b = CreateSolidBrush(fill);
  HPEN p = CreatePen(PS_SOLID, 1, outline);
  HGDIOBJ ob = SelectObject(dc, b), op = SelectObject(dc, p);
  Ellipse(dc, r.left, r.top, r.right, r.bottom);
  SelectObject(dc, ob);
  SelectObject(dc, op);
  // GDI cannot properly delete an object that is still selected into a DC, so the old brush and
  // pen go back first. The other drawing helpers here keep the same order.
  DeleteObject(b);
  DeleteObject(p);
}

// A check mark of lines inside `r`.
void draw_check_lines(HDC dc, RECT r, COLORREF colour) {
  // The points are percentages of the rectangle, so the mark scales with it. For a 16 by 16 box at
  // the origin they are (3,8), (6,11) and (12,4), and the pen is max(2, 16 / 8) = 2 pixels wide.
  int w = r.right - r.left, h = r.bottom - r.top;
  HPEN p = CreatePen(PS_SOLID, std::max(2, w / 8), colour);
  HGDIOBJ op = SelectObject(dc, p);
  POINT pts[3] = {{r.left + w * 22 / 100, r.top + h * 52 / 100},
                  {r.left + w * 42 / 100, r.top + h * 72 / 100},
                  {r.left + w * 78 / 100, r.top + h * 30 / 100}};
  Polyline(dc, pts, 3);
  SelectObject(dc, op);
  DeleteObject(p);
}

// A glyph of the icon font centred in `r`, or, without the icon font, a
// drawing of the same meaning: a check mark, or a disc with a sign on it.
void draw_glyph(HDC dc, RECT r, uint16_t glyph, HFONT font, COLORREF colour, COLORREF on_colour) {
  // With the icon font the glyph is a single character in `colour`; `on_colour` matters only for
  // the drawn disc further down.
  if (t_icon_font_present) {
    wchar_t s[2] = {wchar_t(glyph), 0};
    HGDIOBJ of = SelectObject(dc, font);
    SetTextColor(dc, colour);
    SetBkMode(dc, TRANSPARENT);
    DrawTextW(dc, s, 1, &r, DT_SINGLELINE | DT_CENTER | DT_VCENTER | DT_NOPREFIX);
    SelectObject(dc, of);
    return;
  }
  if (glyph == 0xE73E) {  // the check mark of a check box
    draw_check_lines(dc, r, colour);
    return;
  }
  // The disc takes three quarters of the shorter side and is centred: in a 32 by 32 rectangle side
  // is 24, so it runs from 4 to 28 both ways.
  int side = std::min(r.right - r.left, r.bottom - r.top) * 3 / 4;
  RECT d{(r.left + r.right - side) / 2, (r.top + r.bottom - side) / 2, 0, 0};
  d.right = d.left + side;
  d.bottom = d.top + side;
  ellipse(dc, d, colour, colour);
  if (glyph == 0xEC61) {
    draw_check_lines(dc, d, on_colour);
    return;
  }
  // A code without a sign of its own gives an empty string, which leaves a plain disc.
  const wchar_t* sign = glyph == 0xE7BA ? L"!" : glyph == 0xEB90 ? L"\u00d7" : glyph == 0xE72E ? L"*" : L"";
  LOGFONTW lf{};
  // A negative height asks for the character height without internal leading. A disc of 24 gives
  // -18, so the sign fits inside it.
  lf.lfHeight = -side * 3 / 4;
  lf.lfWeight = FW_BOLD;
  wcscpy(lf.lfFaceName, L"Tahoma");
  HFONT f = CreateFontIndirectW(&lf);
  HGDIOBJ of = SelectObject(dc, f);
  SetTextColor(dc, on_colour);
  SetBkMode(dc, TRANSPARENT);
  DrawTextW(dc, sign, -1, &d, DT_SINGLELINE | DT_CENTER | DT_VCENTER | DT_NOPREFIX);
  SelectObject(dc, of);
  DeleteObject(f);
}

// The bar has no state besides its user data, a packed BarData read anew at each paint. The timer
// only invalidates; how far the fill has moved comes from the tick count passed to bar_fill.
LRESULT CALLBACK bar_wnd_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(w, &ps);
      const Palette& p = theme_palette();
      RECT c;
      GetClientRect(w, &c);
      round_rect(dc, c, 4, p.control, p.border);
      BarData bar = BarData::unpack(uint64_t(GetWindowLongPtrW(w, GWLP_USERDATA)));
      // Leaves two pixels free at each side for the frame. A client width of 204 gives 200 to
      // fill, and a span of 50 to 100 is then painted from 52 to 102.
      int inner = c.right - c.left - 4;
      if (auto span = bar_fill(bar, inner, GetTickCount())) {
        RECT f{c.left + 2 + span->left, c.top + 2, c.left + 2 + span->right, c.bottom - 2};
        fill_rect(dc, f, bar.paused ? p.warning : p.accent);
      }
      EndPaint(w, &ps);
      return 0;
    }
    case WM_ERASEBKGND:
      // Claims the background is already erased, so the bar is not wiped before each repaint,
      // which would flicker while the timer runs.
      return 1;
    case WM_TIMER:
      InvalidateRect(w, nullptr, FALSE);
      return 0;
    default:
      return DefWindowProcW(w, msg, wp, lp);
  }
}

LRESULT CALLBACK hover_subclass_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR) {
  auto data = OwnerData::unpack(uint64_t(GetWindowLongPtrW(w, GWLP_USERDATA)));
  // The hover flag limits this branch to the first move after the pointer enters. TrackMouseEvent
  // delivers one WM_MOUSELEAVE per request, so it has to be asked for again at each entry; without
  // it the control would stay highlighted.
  if (msg == WM_MOUSEMOVE && data && !data->hover) {
    data->hover = true;
    set_owner_data(w, *data);
    TRACKMOUSEEVENT t{sizeof t, TME_LEAVE, w, 0};
    TrackMouseEvent(&t);
    InvalidateRect(w, nullptr, FALSE);
  } else if (msg == WM_MOUSELEAVE && data) {
    data->hover = false;
    set_owner_data(w, *data);
    InvalidateRect(w, nullptr, FALSE);
  } else if (msg == WM_LBUTTONDBLCLK) {
    // Turns the second press of a fast double click into an ordinary press. An owner-drawn button
    // would otherwise report a double click instead of a second click, and a check box clicked
    // quickly would miss a toggle.
    msg = WM_LBUTTONDOWN;
  }
  return DefSubclassProc(w, msg, wp, lp);
}

}  // namespace

void round_rect(HDC dc, RECT r, int corner, COLORREF fill, COLORREF outline) {
  HBRUSH b = CreateSolidBrush(fill);
  HPEN p = CreatePen(PS_SOLID, 1, outline);
  HGDIOBJ ob = SelectObject(dc, b), op = SelectObject(dc, p);
  RoundRect(dc, r.left, r.top, r.right, r.bottom, corner, corner);
  SelectObject(dc, ob);
  SelectObject(dc, op);
  DeleteObject(b);
  DeleteObject(p);
}

void fill_rect(HDC dc, RECT r, COLORREF c) {
  HBRUSH b = CreateSolidBrush(c);
  FillRect(dc, &r, b);
  DeleteObject(b);
}

const Palette& theme_palette() {
  if (!t_palette) t_palette = &load_theme();
  return *t_palette;
}

// Created together on first use and shared by everything on the thread, including window classes
// and edit colours, so a caller must not delete them.
const ThemeBrushes& theme_brushes() {
  if (!t_brushes) {
    const Palette& p = theme_palette();
    t_brushes = ThemeBrushes{CreateSolidBrush(p.window), CreateSolidBrush(p.control), CreateSolidBrush(p.hover_fill)};
  }
  return *t_brushes;
}

// The member initialisers have already set all handles to null, so the assignment finds nothing to
// delete and just takes over the handles of `o`.
Fonts::Fonts(Fonts&& o) noexcept { *this = std::move(o); }

Fonts& Fonts::operator=(Fonts&& o) noexcept {
  // Without this test a self-move would delete the fonts and then keep nothing. Otherwise the old
  // handles are deleted first, and `o` is left with nulls so that its destructor deletes nothing.
  if (this != &o) {
    this->~Fonts();
    body = std::exchange(o.body, nullptr);
    small = std::exchange(o.small, nullptr);
    semibold = std::exchange(o.semibold, nullptr);
    heading = std::exchange(o.heading, nullptr);
    title = std::exchange(o.title, nullptr);
    icon14 = std::exchange(o.icon14, nullptr);
    icon24 = std::exchange(o.icon24, nullptr);
  }
  return *this;
}

Fonts::~Fonts() {
  for (HFONT* f : {&body, &small, &semibold, &heading, &title, &icon14, &icon24}) {
    if (*f) DeleteObject(*f);
    *f = nullptr;
  }
}

// Besides making the font, records for the thread whether its face exists, which is what
// draw_glyph checks. CreateFontIndirectW substitutes another font for a missing face instead of
// failing, so its result could not tell.
HFONT create_icon_font(const LOGFONTW& base, int size) {
  LOGFONTW lf = base;
  lf.lfHeight = icon_font_height(size, GetDpiForSystem());
  // A zero width lets the font mapper choose one that suits the new height; the width of the
  // message font would distort the icons.
  lf.lfWidth = 0;
  lf.lfWeight = FW_NORMAL;
  lf.lfItalic = lf.lfUnderline = lf.lfStrikeOut = 0;
  lf.lfCharSet = DEFAULT_CHARSET;
  const wchar_t* face = icon_font_face(fluent_installed());
  wcsncpy(lf.lfFaceName, face, LF_FACESIZE - 1);
  // `lf` is a copy of `base`, so its name buffer is not zeroed, and wcsncpy writes no terminator
  // when it fills the whole count.
  lf.lfFaceName[LF_FACESIZE - 1] = 0;
  t_icon_font_present = font_family_exists(face);
  return CreateFontIndirectW(&lf);
}

// Derives all seven fonts from the system's message font, so they follow the user's chosen face
// and size. If the metrics cannot be read, `base` stays zeroed and the fonts are built from that.
Fonts create_fonts() {
  NONCLIENTMETRICSW m{};
  m.cbSize = 504;
  LOGFONTW base{};
  if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, 504, &m, 0)) base = m.lfMessageFont;
  // `weight` is ignored when `keep_weight` is true: the body font passes 0 and keeps the user's
  // own weight, while the others force 400 or 600.
  auto make = [&](double factor, LONG weight, bool keep_weight) {
    LOGFONTW lf = base;
    lf.lfHeight = font_height(base.lfHeight, factor);
    if (!keep_weight) lf.lfWeight = weight;
    return CreateFontIndirectW(&lf);
  };
  Fonts f;
  f.body = make(1, 0, true);
  f.small = make(0.9, 400, false);
  f.semibold = make(1, 600, false);
  f.heading = make(1.15, 600, false);
  f.title = make(2, 600, false);
  f.icon14 = create_icon_font(base, 14);
  f.icon24 = create_icon_font(base, 24);
  return f;
}

void set_dark_control_theme(HWND control, const wchar_t* theme_class) {
  if (!theme_palette().dark || !control) return;
  // The export is looked up by ordinal and may be absent. In that case the opt-in is skipped and
  // SetWindowTheme is still called.
  if (HMODULE ux = LoadLibraryW(L"uxtheme.dll")) {
    using AllowDark = BOOL(WINAPI*)(HWND, BOOL);
    if (auto allow = reinterpret_cast<AllowDark>(
            reinterpret_cast<void*>(GetProcAddress(ux, MAKEINTRESOURCEA(133))))) {
      allow(control, TRUE);
    }
  }
  SetWindowTheme(control, theme_class, nullptr);
}

void set_dark_title_bar(HWND window) {
  if (!theme_palette().dark) return;
  BOOL on = TRUE;
  // The result is ignored on purpose of appearance only: where the attribute is not supported, the
  // title bar keeps its normal look.
  DwmSetWindowAttribute(window, 20, &on, sizeof on);
}

// Stores only the pointer, so the Fonts object must stay alive and in place while controls are
// painted. While it is null, draw_owner_control draws nothing and returns FALSE.
void set_draw_fonts(const Fonts* fonts) { t_draw_fonts = fonts; }

void init_controls() {
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_LISTVIEW_CLASSES | ICC_BAR_CLASSES | ICC_PROGRESS_CLASS |
                                           ICC_STANDARD_CLASSES | ICC_LINK_CLASS};
  InitCommonControlsEx(&icc);
  WNDCLASSW bar{};
  bar.lpfnWndProc = bar_wnd_proc;
  bar.hInstance = GetModuleHandleW(nullptr);
  bar.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  bar.lpszClassName = L"QuelvaBar";
  // Registering the same class name again simply fails, and the result is not checked, so the
  // function can run once for each window. The class has no background brush, which fits its
  // handling of WM_ERASEBKGND.
  RegisterClassW(&bar);
  if (theme_palette().dark) {
    if (HMODULE ux = LoadLibraryW(L"uxtheme.dll")) {
      using SetMode = int(WINAPI*)(int);
      if (auto set = reinterpret_cast<SetMode>(reinterpret_cast<void*>(GetProcAddress(ux, MAKEINTRESOURCEA(135))))) {
        set(2);
      }
    }
  }
}

void register_window_class(const wchar_t* name, WNDPROC proc) {
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW c{};
  c.cbSize = sizeof c;
  c.lpfnWndProc = proc;
  c.hInstance = inst;
  c.hIcon = static_cast<HICON>(LoadImageW(inst, MAKEINTRESOURCEW(1), IMAGE_ICON, 32, 32, 0));
  c.hIconSm = static_cast<HICON>(LoadImageW(inst, MAKEINTRESOURCEW(1), IMAGE_ICON, 16, 16, 0));
  c.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // The class takes the shared brush of the palette, so the thread's palette is settled here at
  // the latest.
  c.hbrBackground = theme_brushes().window;
  c.lpszClassName = name;
  RegisterClassExW(&c);
}

// For a child window the menu argument carries the control id, which GetDlgItem later searches
// for. Size and position are zero, so the control takes up no space until someone moves it. A null
// font leaves the control's default.
HWND new_control(HWND parent, const wchar_t* cls, const std::string& text, DWORD style, DWORD ex_style, int id,
                 HFONT font) {
  HWND w = CreateWindowExW(ex_style, cls, widen(text).c_str(), style | WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, parent,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
  if (w && font) SendMessageW(w, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  return w;
}

// Takes a client size and adds the frame that the window's current styles need, so the styles must
// be final before the call. The FALSE means that no menu bar is counted.
void fit_window(HWND window, int cw, int ch, bool centre) {
  RECT r{0, 0, cw, ch};
  AdjustWindowRectEx(&r, DWORD(GetWindowLongPtrW(window, GWL_STYLE)), FALSE,
                     DWORD(GetWindowLongPtrW(window, GWL_EXSTYLE)));
  int w = r.right - r.left, h = r.bottom - r.top;
  int x, y;
  if (centre) {
    x = (GetSystemMetrics(SM_CXSCREEN) - w) / 2;
    y = (GetSystemMetrics(SM_CYSCREEN) - h) / 2;
  } else {
    RECT now;
    GetWindowRect(window, &now);
    // When the size already fits, the window stays exactly where it is; otherwise it grows or
    // shrinks around its middle. A window from 100 to 500 that becomes 600 wide has its middle at
    // 300 and moves to x = 0.
    if (now.right - now.left == w && now.bottom - now.top == h) return;
    x = (now.left + now.right) / 2 - w / 2;
    y = (now.top + now.bottom) / 2 - h / 2;
  }
  SetWindowPos(window, nullptr, x, y, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
}

std::string window_text(HWND window) {
  int n = GetWindowTextLengthW(window);
  // One extra character holds the terminator. The reported length may exceed the real one, so the
  // string is cut to the count that GetWindowTextW returns, and a failure gives an empty string.
  std::wstring s(size_t(std::max(n, 0)) + 1, L'\0');
  int got = GetWindowTextW(window, s.data(), n + 1);
  return narrow_lossy(s.data(), size_t(std::max(got, 0)));
}

void set_text(HWND window, const std::string& text) {
  // Setting equal text would still repaint the control, so frequent updates with unchanged values
  // would flicker.
  if (window && window_text(window) != text) SetWindowTextW(window, widen(text).c_str());
}

SIZE text_extent(HFONT font, const std::string& text) {
  HDC dc = GetDC(nullptr);
  HGDIOBJ of = SelectObject(dc, font);
  std::wstring w = widen(text);
  SIZE s{0, 0};
  GetTextExtentPoint32W(dc, w.c_str(), int(w.size()), &s);
  TEXTMETRICW tm{};
  GetTextMetricsW(dc, &tm);
  // The height comes from the font, not from the text, so an empty string still measures one full
  // line with a width of 0. The layout relies on this for its line heights.
  s.cy = tm.tmHeight;
  SelectObject(dc, of);
  ReleaseDC(nullptr, dc);
  return s;
}

void draw_text(HDC dc, RECT rect, const std::string& text, HFONT font, COLORREF colour, bool centre) {
  std::wstring w = widen(text);
  HGDIOBJ of = SelectObject(dc, font);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, colour);
  // DT_NOPREFIX keeps an ampersand in the text as a character instead of underlining the next one.
  // Text that is too wide ends in an ellipsis.
  DrawTextW(dc, w.c_str(), int(w.size()), &rect,
            DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS | (centre ? DT_CENTER : 0));
  SelectObject(dc, of);
}

// The whole state fits in the user data value, so there is nothing to allocate or to free with the
// control. Nothing is repainted here; the callers invalidate when the look changes.
void set_owner_data(HWND control, const OwnerData& d) {
  SetWindowLongPtrW(control, GWLP_USERDATA, LONG_PTR(d.pack()));
}

// A check box flips. A radio button becomes the one checked member of its group among the children
// of `parent`, and clicking it again leaves it checked. If A is checked and B is clicked, A is
// cleared and B is set, and only those two are repainted.
void toggle_owner_check(HWND parent, HWND control) {
  auto d = OwnerData::unpack(uint64_t(GetWindowLongPtrW(control, GWLP_USERDATA)));
  if (!d) return;
  if (d->kind == ControlKind::CheckBox) {
    d->checked = !d->checked;
    set_owner_data(control, *d);
    InvalidateRect(control, nullptr, FALSE);
  } else if (d->kind == ControlKind::RadioButton) {
    for (HWND c = GetWindow(parent, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
      auto o = OwnerData::unpack(uint64_t(GetWindowLongPtrW(c, GWLP_USERDATA)));
      if (!o || o->kind != ControlKind::RadioButton || o->group != d->group) continue;
      bool want = c == control;
      if (o->checked != want) {
        o->checked = want;
        set_owner_data(c, *o);
        InvalidateRect(c, nullptr, FALSE);
      }
    }
  }
}

bool control_checked(HWND control) {
  if (!control) return false;
  // Owner-drawn buttons keep no check state of their own, so the packed data is asked first;
  // BM_GETCHECK serves controls whose user data does not unpack.
  if (auto d = OwnerData::unpack(uint64_t(GetWindowLongPtrW(control, GWLP_USERDATA)))) return d->checked;
  return SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

// The numbers must match what PageLayout's text methods store. User data that was never set is 0
// and gives the normal text colour.
COLORREF static_text_colour(HWND control) {
  const Palette& p = theme_palette();
  LONG_PTR role = GetWindowLongPtrW(control, GWLP_USERDATA);
  return role == 1 ? p.dim_text : role == 2 ? p.error : p.text;
}

// Returns FALSE without touching the DC when the control has no packed state or no fonts are set,
// so the caller can tell that nothing was drawn.
BOOL draw_owner_control(const DRAWITEMSTRUCT& item) {
  auto d = OwnerData::unpack(uint64_t(GetWindowLongPtrW(item.hwndItem, GWLP_USERDATA)));
  if (!d || !t_draw_fonts) return FALSE;
  const Fonts& fonts = *t_draw_fonts;
  const Palette& p = theme_palette();
  HDC dc = item.hDC;
  RECT r = item.rcItem;
  // Rounded corners, discs and labels leave parts of the rectangle uncovered, so it is cleared
  // first; otherwise traces of the previous state would show through.
  fill_rect(dc, r, p.window);
  std::string text = window_text(item.hwndItem);
  bool disabled = item.itemState & ODS_DISABLED, pressed = item.itemState & ODS_SELECTED, hover = d->hover;
  bool focus = (item.itemState & ODS_FOCUS) && !(item.itemState & ODS_NOFOCUSRECT);
  switch (d->kind) {
    case ControlKind::Button:
    case ControlKind::DefaultButton: {
      COLORREF face = p.control, outline = p.border, ink = disabled ? p.dim_text : p.text;
      bool accent_face = d->kind == ControlKind::DefaultButton && !disabled;
      // The order decides which look wins: an enabled default button keeps the accent face even
      // when pressed or hovered, and for the rest pressed comes before hover.
      if (accent_face) {
        face = outline = p.accent;
        ink = p.accent_text;
      } else if (pressed) {
        face = p.pressed_fill;
        outline = hover ? p.accent : p.border;
        ink = p.text;
      } else if (hover && !disabled) {
        face = p.hover_fill;
        outline = p.accent;
        ink = p.text;
      }
      round_rect(dc, r, 6, face, outline);
      draw_text(dc, r, text, fonts.body, ink, true);
      if (focus) {
        RECT in{r.left + 3, r.top + 3, r.right - 3, r.bottom - 3};
        round_rect(dc, in, 4, face, accent_face ? p.accent_text : p.accent);
        // The inner focus frame is filled with the face colour and covers the caption, so the
        // caption has to be drawn a second time.
        draw_text(dc, r, text, fonts.body, ink, true);
      }
      break;
    }
    case ControlKind::CheckBox:
    case ControlKind::RadioButton: {
      int side = check_box_side(r.bottom - r.top);
      // The box sits at the left edge, centred vertically: with a height of 24 and a side of 16 it
      // starts 4 pixels below the top.
      RECT box{r.left, r.top + (r.bottom - r.top - side) / 2, 0, 0};
      box.right = box.left + side;
      box.bottom = box.top + side;
      COLORREF unchecked_outline = disabled ? p.border : hover ? p.accent : p.dim_text;
      if (d->kind == ControlKind::CheckBox) {
        if (d->checked) {
          round_rect(dc, box, 6, p.accent, p.accent);
          draw_glyph(dc, box, 0xE73E, fonts.icon14, p.accent_text, p.accent_text);
        } else {
          round_rect(dc, box, 6, p.control, unchecked_outline);
        }
      } else if (d->checked) {
        ellipse(dc, box, p.control, p.accent);
        // The dot is inset by a quarter on each side, so a circle of 16 gets a dot of 8.
        int in = side / 4;
        ellipse(dc, RECT{box.left + in, box.top + in, box.right - in, box.bottom - in}, p.accent, p.accent);
      } else {
        ellipse(dc, box, p.control, unchecked_outline);
      }
      RECT label{box.right + 8, r.top, r.right, r.bottom};
      draw_text(dc, label, text, fonts.body, disabled ? p.dim_text : p.text, false);
      if (focus) {
        // The focus frame surrounds the label's text, not the full width of the control. Its right
        // edge is capped at the control's edge, because a long label is cut with an ellipsis
        // there.
        SIZE ext = text_extent(fonts.body, text);
        RECT fr{label.left - 2, r.top + (r.bottom - r.top - ext.cy) / 2 - 1, 0, 0};
        fr.right = std::min<LONG>(label.left + ext.cx + 2, r.right);
        fr.bottom = fr.top + ext.cy + 2;
        SetTextColor(dc, p.text);
        SetBkColor(dc, p.window);
        DrawFocusRect(dc, &fr);
      }
      break;
    }
    case ControlKind::TileButton:
    case ControlKind::IconButton: {
      // At rest no face is drawn, so the button shows just its glyph on the window colour.
      if (pressed || hover) round_rect(dc, r, 6, pressed ? p.pressed_fill : p.hover_fill, pressed ? p.pressed_fill : p.hover_fill);
      COLORREF g = disabled ? p.dim_text : p.accent;
      if (d->kind == ControlKind::TileButton) {
        int h = r.bottom - r.top;
        // The glyph gets the upper 60 percent and the caption starts at 58 percent. At a height of
        // 100 the two areas overlap by 2 pixels, which gives the caption line slightly more room.
        RECT top{r.left, r.top, r.right, r.top + h * 60 / 100};
        // Passing the window colour as `on_colour` makes the sign on a fallback disc look cut out
        // of it.
        draw_glyph(dc, top, d->glyph, fonts.icon24, g, p.window);
        RECT cap{r.left, r.top + h * 58 / 100, r.right, r.bottom};
        draw_text(dc, cap, text, fonts.small, disabled ? p.dim_text : p.text, true);
      } else {
        draw_glyph(dc, r, d->glyph, fonts.icon14, g, p.window);
      }
      break;
    }
    case ControlKind::Glyph:
      draw_glyph(dc, r, d->glyph, fonts.icon24, glyph_colour(p, d->role), p.window);
      break;
  }
  return TRUE;
}

void add_hover_subclass(HWND control) {
  // The same procedure and id identify one subclass, so a repeated call updates the existing entry
  // instead of stacking a second one.
  if (control) SetWindowSubclass(control, hover_subclass_proc, 1, 0);
}

// Belongs on the list view and not on its header, because the header sends its notifications to
// its parent, the list.
LRESULT CALLBACK header_subclass_proc(HWND list, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR) {
  if (msg == WM_NOTIFY) {
    auto* hdr = reinterpret_cast<NMHDR*>(lp);
    HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
    if (hdr && hdr->hwndFrom == header && header && hdr->code == NM_CUSTOMDRAW) {
      auto* cd = reinterpret_cast<NMCUSTOMDRAW*>(lp);
      // Without this answer the header would not send the per-item stage, and the colour set below
      // would never be applied.
      if (cd->dwDrawStage == CDDS_PREPAINT) return CDRF_NOTIFYITEMDRAW;
      if (cd->dwDrawStage == CDDS_ITEMPREPAINT) {
        SetTextColor(cd->hdc, theme_palette().text);
        return CDRF_NEWFONT;
      }
    }
  }
  return DefSubclassProc(list, msg, wp, lp);
}

// The sample text has no influence, since text_extent takes the height from the font.
int PageLayout::body_line() const { return text_extent(fonts_.body, "Ag").cy; }

HWND PageLayout::make(const wchar_t* cls, const std::string& text, DWORD style, DWORD ex_style, int id, HFONT font) {
  return new_control(parent_, cls, text, style, ex_style, id, font);
}

// SS_ENDELLIPSIS forces a static control onto one line, so it is left out when the text may wrap.
HWND PageLayout::add_text(int id, const std::string& text, ColourRole role, bool wrap) {
  HWND w = make(L"STATIC", text, SS_NOPREFIX | (wrap ? 0 : SS_ENDELLIPSIS), 0, id, fonts_.body);
  int line = body_line(), h = line;
  if (wrap) {
    HDC dc = GetDC(nullptr);
    HGDIOBJ of = SelectObject(dc, fonts_.body);
    RECT rc{0, 0, width_, 0};
    std::wstring t = widen(text);
    // DT_CALCRECT draws nothing and extends the rectangle downwards at the fixed width. Three
    // lines of 16 pixels give 48; empty text still gets one line through the max below.
    DrawTextW(dc, t.c_str(), int(t.size()), &rc, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
    SelectObject(dc, of);
    ReleaseDC(nullptr, dc);
    h = std::max<int>(line, rc.bottom - rc.top);
  }
  if (w) SetWindowLongPtrW(w, GWLP_USERDATA, LONG_PTR(role == ColourRole::Dim ? 1 : role == ColourRole::Error ? 2 : 0));
  // Recorded even if the control could not be created, so the list from take() can contain null
  // windows and the space stays reserved.
  place(w, RECT{0, y_, width_, y_ + h});
  y_ += h;
  return w;
}

// Reserves exactly one line of the given font, however long the text is.
HWND PageLayout::add_centered_text(const std::string& text, HFONT font, ColourRole role) {
  HWND w = make(L"STATIC", text, SS_CENTER | SS_NOPREFIX, 0, 0, font);
  int h = text_extent(font, "Ag").cy;
  if (w) SetWindowLongPtrW(w, GWLP_USERDATA, LONG_PTR(role == ColourRole::Dim ? 1 : role == ColourRole::Error ? 2 : 0));
  place(w, RECT{0, y_, width_, y_ + h});
  y_ += h;
  return w;
}

void PageLayout::add_icon_heading(uint16_t glyph, GlyphRole role, const std::string& heading,
                                  const std::string& second) {
  int icon = s(32);
  int hl = text_extent(fonts_.heading, "Ag").cy, bl = body_line();
  int lines = hl + (second.empty() ? 0 : bl);
  // The taller of icon and text sets the block height and the other is centred in it. With an icon
  // of 32, a heading of 20 and a body line of 16, the text needs 36 and the icon moves down 2;
  // without the second line the block is 32 and the heading moves down 6.
  int block = std::max(icon, lines);
  HWND g = make(L"STATIC", "", SS_OWNERDRAW, 0, 0, nullptr);
  if (g) set_owner_data(g, OwnerData{ControlKind::Glyph, glyph, role});
  place(g, RECT{0, y_ + (block - icon) / 2, icon, y_ + (block - icon) / 2 + icon});
  int x = icon + s(12), ty = y_ + (block - lines) / 2;
  HWND h = make(L"STATIC", heading, SS_NOPREFIX | SS_ENDELLIPSIS, 0, 0, fonts_.heading);
  place(h, RECT{x, ty, width_, ty + hl});
  if (!second.empty()) {
    // SS_PATHELLIPSIS shortens the middle of a path that is too long, so the file name at its end
    // stays readable.
    HWND l = make(L"STATIC", second, SS_NOPREFIX | SS_PATHELLIPSIS, 0, 0, fonts_.body);
    if (l) SetWindowLongPtrW(l, GWLP_USERDATA, 1);
    place(l, RECT{x, ty + hl, width_, ty + hl + bl});
  }
  y_ += block;
}

HWND PageLayout::add_edit(int id, const std::string& text, DWORD extra_style, const std::string& cue) {
  HWND w = make(L"EDIT", text, WS_TABSTOP | ES_AUTOHSCROLL | extra_style, WS_EX_CLIENTEDGE, id, fonts_.body);
  set_dark_control_theme(w, L"DarkMode_CFD");
  // TRUE keeps the cue visible while the empty box has the focus. The widened string is a
  // temporary, which is enough because SendMessageW returns before it is destroyed.
  if (w && !cue.empty()) SendMessageW(w, EM_SETCUEBANNER, TRUE, reinterpret_cast<LPARAM>(widen(cue).c_str()));
  int h = body_line() + s(10);
  place(w, RECT{0, y_, width_, y_ + h});
  y_ += h;
  return w;
}

HWND PageLayout::add_check_box(int id, const std::string& label) {
  // BS_OWNERDRAW means that the system does not toggle the box; the parent has to call
  // toggle_owner_check when it is clicked.
  HWND w = make(L"BUTTON", label, BS_OWNERDRAW | WS_TABSTOP, 0, id, fonts_.body);
  if (w) set_owner_data(w, OwnerData{ControlKind::CheckBox});
  add_hover_subclass(w);
  int h = body_line() + s(8);
  place(w, RECT{0, y_, width_, y_ + h});
  y_ += h;
  return w;
}

// Each row holds up to two label and value pairs, one per half; further entries are ignored. At
// scale 1 and width 400 the labels start at 0 and 200, and the values run from 84 to 192 and from
// 284 to 392.
void PageLayout::add_figure_rows(const std::vector<std::vector<Figure>>& rows) {
  int line = body_line(), half = width_ / 2;
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size() && i < 2; ++i) {
      int x0 = i == 0 ? 0 : half;
      HWND l = make(L"STATIC", row[i].label, SS_NOPREFIX, 0, 0, fonts_.body);
      if (l) SetWindowLongPtrW(l, GWLP_USERDATA, 1);
      place(l, RECT{x0, y_, x0 + s(84), y_ + line});
      HWND v = make(L"STATIC", row[i].value, SS_NOPREFIX | SS_ENDELLIPSIS, 0, row[i].id, fonts_.body);
      place(v, RECT{x0 + s(84), y_, (i == 0 ? half : 2 * half) - s(8), y_ + line});
    }
    y_ += line + s(4);
  }
}

void PageLayout::add_button_row(const std::vector<std::pair<int, std::string>>& buttons) {
  int h = body_line() + s(14);
  std::vector<int> widths;
  int total = 0;
  for (const auto& [id, label] : buttons) {
    widths.push_back(button_width(text_extent(fonts_.body, label).cx, scale_));
    total += widths.back();
  }
  // The size is unsigned, so an empty list is handled apart; subtracting 1 from it would wrap
  // around.
  total += s(8) * int(buttons.size() > 0 ? buttons.size() - 1 : 0);
  // The widths are measured before anything is created because the row is aligned to the right.
  // With a width of 400, scale 1 and buttons of 80 and 90, the total is 178, so they start at 222
  // and 310 and end at 400.
  int x = width_ - total;
  for (size_t i = 0; i < buttons.size(); ++i) {
    HWND b = make(L"BUTTON", buttons[i].second, BS_OWNERDRAW | WS_TABSTOP, 0, buttons[i].first, fonts_.body);
    if (b) set_owner_data(b, OwnerData{buttons[i].first == 1 ? ControlKind::DefaultButton : ControlKind::Button});
    add_hover_subclass(b);
    place(b, RECT{x, y_, x + widths[i], y_ + h});
    x += widths[i] + s(8);
  }
  y_ += h;
}

void add_password_page(PageLayout& l, const std::string& name, bool wrong, int box_id, int show_id) {
  l.add_icon_heading(0xE72E, GlyphRole::Accent, "Password required", name + " is encrypted");
  l.gap(14);
  l.add_edit(box_id, "", ES_PASSWORD, "Enter password");
  l.gap(6);
  l.add_check_box(show_id, "Show password");
  if (wrong) {
    l.gap(4);
    l.add_text(0, "That password is incorrect. Try again.", ColourRole::Error, false);
  }
  l.gap(14);
  l.add_button_row({{1, "OK"}, {2, "Cancel"}});
  // Has to follow add_button_row, which creates the control with id 1 that is looked up here.
  EnableWindow(GetDlgItem(l.parent(), 1), FALSE);
}

// The text background and the returned brush share one colour; otherwise the characters would
// stand on differently coloured strips within the box.
LRESULT edit_colours(HDC dc) {
  SetTextColor(dc, theme_palette().text);
  SetBkColor(dc, theme_palette().control);
  return reinterpret_cast<LRESULT>(theme_brushes().control);
}

}  // namespace quelva::gui
