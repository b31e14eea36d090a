// The browse window's list (control 200): a virtual list view that holds
// only a row count. Row i shows entries[rows[i]], and the list asks the
// window for every text and icon it paints; rows are coloured by the window
// (alternate rows, selection) rather than by the control.
#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>

#include "gui/browse/browse_state.h"
#include "gui/browse/browse_text.h"
#include "gui/win/dialogs.h"

namespace quelva::gui {

namespace {

struct Column {
  const wchar_t* header;
  int format;
  int width;
};
// The order is fixed: an index here is also the subitem number in cell_text and custom_draw, and
// the column number in w.sort.
constexpr Column kColumns[] = {
    {L"Name", LVCFMT_LEFT, 300},
    {L"Size", LVCFMT_RIGHT, 92},
    {L"Packed", LVCFMT_RIGHT, 92},
    {L"Modified", LVCFMT_LEFT, 150},
};

// Returns an index into the system's small icon list, the one create_browse_list attaches. The
// shell is asked once per key; a failed lookup is cached too, as index 0, so it is not retried at
// every paint.
int icon_index(BrowseWindow& w, const BrowseEntry& e) {
  std::string key = icon_key(e);
  if (auto it = w.icon_cache.find(key); it != w.icon_cache.end()) return it->second;
  SHFILEINFOW info{};
  // The name is made up, with the key as its extension. SHGFI_USEFILEATTRIBUTES makes the shell go
  // by name and attributes alone, so entries inside an archive need no file on disk.
  std::wstring name = e.is_folder() ? std::wstring(L"folder") : L"file." + widen(key);
  DWORD attributes = e.is_folder() ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  int index = 0;
  if (SHGetFileInfoW(name.c_str(), attributes, &info, sizeof info,
                     SHGFI_SYSICONINDEX | SHGFI_SMALLICON | SHGFI_USEFILEATTRIBUTES)) {
    index = info.iIcon;
  }
  w.icon_cache.emplace(std::move(key), index);
  return index;
}

bool searching(BrowseWindow& w) { return !is_blank(search_box_text(w)); }

std::string cell_text(BrowseWindow& w, const BrowseEntry& e, EntryIndex index, int column) {
  switch (column) {
    case 0: return name_cell(w.entries, index, w.current_folder, searching(w));
    case 1: return size_cell(e);
    case 2: return packed_cell(e);
    case 3: return modified_cell(e);
  }
  return {};
}

// Answers the list's request for one cell. A row beyond rows, or an index beyond entries, leaves
// the item as it came.
void get_display_info(BrowseWindow& w, NMLVDISPINFOW& d) {
  LVITEMW& item = d.item;
  if (item.iItem < 0 || size_t(item.iItem) >= w.rows.size()) return;
  const EntryIndex index = w.rows[size_t(item.iItem)];
  if (index >= w.entries.size()) return;
  const BrowseEntry& e = w.entries[index];
  if ((item.mask & LVIF_IMAGE) && item.iSubItem == 0) item.iImage = icon_index(w, e);
  if ((item.mask & LVIF_TEXT) && item.pszText && item.cchTextMax > 0) {
    std::wstring text = widen(cell_text(w, e, index, item.iSubItem));
    // cchTextMax counts the terminator, so a buffer of 260 takes at most 259 characters and longer
    // text is cut.
    size_t n = std::min(text.size(), size_t(item.cchTextMax - 1));
    text.copy(item.pszText, n);
    item.pszText[n] = L'\0';
  }
}

// Works in stages, each return value asking for the next: the whole list, then each row, then each
// cell. The colours are set again for every cell, so the dim text of one column does not carry
// over to the next.
LRESULT custom_draw(BrowseWindow& w, NMLVCUSTOMDRAW& cd) {
  const DWORD stage = cd.nmcd.dwDrawStage;
  if (stage == CDDS_PREPAINT) return CDRF_NOTIFYITEMDRAW;
  if (stage != CDDS_ITEMPREPAINT && stage != (CDDS_ITEMPREPAINT | CDDS_SUBITEM)) return 0;
  const Palette& p = theme_palette();
  const int row = int(cd.nmcd.dwItemSpec);
  // With these bits cleared the control paints the row in the colours set below instead of its own
  // highlight and focus rectangle. The selection is therefore read from the list itself.
  cd.nmcd.uItemState &= ~(CDIS_SELECTED | CDIS_FOCUS);
  const bool selected = ListView_GetItemState(cd.nmcd.hdr.hwndFrom, row, LVIS_SELECTED) & LVIS_SELECTED;
  cd.clrTextBk = selected ? p.selection : (row % 2 == 1 ? p.row_alt : p.control);
  const bool dim = !selected && (stage & CDDS_SUBITEM) && (cd.iSubItem == 2 || cd.iSubItem == 3);
  cd.clrText = dim ? p.dim_text : p.text;
  return stage == CDDS_ITEMPREPAINT ? CDRF_NOTIFYSUBITEMDRAW : CDRF_DODEFAULT;
}

void right_click(BrowseWindow& w, const NMITEMACTIVATE& click, BrowseCommand& after) {
  HWND list = click.hdr.hwndFrom;
  const int row = click.iItem;
  // This stays the result for a click outside the rows: a menu request with no entry set.
  after = BrowseCommand{CommandKind::ListMenu};
  if (row < 0 || size_t(row) >= w.rows.size()) return;
  // A click on a row already selected keeps a multiple selection, so the menu can act on all of
  // it; a click on another row selects that row alone.
  if (!(ListView_GetItemState(list, row, LVIS_SELECTED) & LVIS_SELECTED)) {
    // Index -1 means every row, so this has to come before the new row is selected.
    ListView_SetItemState(list, -1, 0, LVIS_SELECTED);
    ListView_SetItemState(list, row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
  }
  after.entry = w.rows[size_t(row)];
}

// The header in the dark palette: drawn here whole, since the system's own
// drawing is light wherever the dark visual style is missing, and the light
// text the palette asks for would not show on it.
LRESULT CALLBACK dark_header_proc(HWND list, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR) {
  // The header sends its notifications to its parent, the list, which is why the list is
  // subclassed and not the header.
  if (msg != WM_NOTIFY) return DefSubclassProc(list, msg, wp, lp);
  auto* cd = reinterpret_cast<NMCUSTOMDRAW*>(lp);
  HWND header = ListView_GetHeader(list);
  if (!header || cd->hdr.hwndFrom != header || cd->hdr.code != NM_CUSTOMDRAW) return DefSubclassProc(list, msg, wp, lp);
  const Palette& p = theme_palette();
  if (cd->dwDrawStage == CDDS_PREPAINT) {
    RECT all;
    GetClientRect(header, &all);
    fill_rect(cd->hdc, all, p.window);
    return CDRF_NOTIFYITEMDRAW | CDRF_NOTIFYPOSTPAINT;
  }
  if (cd->dwDrawStage == CDDS_POSTPAINT) {
    // What lies right of the last column.
    RECT all, last{};
    GetClientRect(header, &all);
    int n = Header_GetItemCount(header);
    if (n > 0 && Header_GetItemRect(header, n - 1, &last)) all.left = last.right;
    fill_rect(cd->hdc, all, p.window);
    return CDRF_DODEFAULT;
  }
  if (cd->dwDrawStage != CDDS_ITEMPREPAINT) return CDRF_DODEFAULT;
  RECT r = cd->rc;
  fill_rect(cd->hdc, r, p.window);
  fill_rect(cd->hdc, RECT{r.right - 1, r.top + 4, r.right, r.bottom - 4}, p.border);
  wchar_t text[64] = L"";
  HDITEMW h{};
  h.mask = HDI_FORMAT | HDI_TEXT;
  h.pszText = text;
  h.cchTextMax = 64;
  Header_GetItem(header, int(cd->dwItemSpec), &h);
  const int pad = 6, arrow = 8;
  // Room for the arrow is kept even in unsorted columns, so a caption does not shift when sorting
  // changes. In a cell from 0 to 100 the text spans 6 to 82 and the arrow 84 to 92.
  RECT t{r.left + pad, r.top, r.right - pad - arrow - 4, r.bottom};
  SetBkMode(cd->hdc, TRANSPARENT);
  SetTextColor(cd->hdc, p.text);
  HGDIOBJ old = SelectObject(cd->hdc, reinterpret_cast<HFONT>(SendMessageW(header, WM_GETFONT, 0, 0)));
  UINT align = (h.fmt & HDF_JUSTIFYMASK) == HDF_RIGHT ? DT_RIGHT : DT_LEFT;
  DrawTextW(cd->hdc, text, -1, &t, align | DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX);
  SelectObject(cd->hdc, old);
  if (h.fmt & (HDF_SORTUP | HDF_SORTDOWN)) {
    const int cx = r.right - pad - arrow / 2 - 2, cy = (r.top + r.bottom) / 2;
    // y grows downwards, so d = -1 puts the base at cy + 2 and the tip at cy - 2, pointing up.
    const int d = (h.fmt & HDF_SORTUP) ? -1 : 1;
    POINT tri[3] = {{cx - arrow / 2, cy - d * arrow / 4}, {cx + arrow / 2, cy - d * arrow / 4}, {cx, cy + d * arrow / 4}};
    HBRUSH ab = CreateSolidBrush(p.dim_text);
    HPEN ap = CreatePen(PS_SOLID, 1, p.dim_text);
    HGDIOBJ ob = SelectObject(cd->hdc, ab), op = SelectObject(cd->hdc, ap);
    Polygon(cd->hdc, tri, 3);
    // The old brush and pen go back first, because a GDI object must not be deleted while selected
    // into a device context.
    SelectObject(cd->hdc, ob);
    SelectObject(cd->hdc, op);
    DeleteObject(ab);
    DeleteObject(ap);
  }
  // Keeps the header from drawing its own item over this one.
  return CDRF_SKIPDEFAULT;
}

}  // namespace

HWND create_browse_list(BrowseWindow& w) {
  // LVS_OWNERDATA makes the list virtual. LVS_SHAREIMAGELISTS keeps it from destroying the image
  // list with itself, as that list belongs to the system.
  HWND list = new_control(w.main_window, WC_LISTVIEWW, "",
                          WS_TABSTOP | LVS_REPORT | LVS_SHOWSELALWAYS | LVS_SHAREIMAGELISTS | LVS_OWNERDATA, 0,
                          kIdList, w.fonts.body);
  if (!list) return nullptr;
  ListView_SetExtendedListViewStyle(list, LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER);
  const Palette& p = theme_palette();
  ListView_SetBkColor(list, p.control);
  ListView_SetTextBkColor(list, p.control);
  ListView_SetTextColor(list, p.text);
  if (p.dark) {
    set_dark_control_theme(list, L"DarkMode_Explorer");
    set_dark_control_theme(ListView_GetHeader(list), L"DarkMode_ItemsView");
    SetWindowSubclass(list, dark_header_proc, 1, 0);
  }
  SHFILEINFOW info{};
  // With SHGFI_SYSICONINDEX the return value is the handle of the system image list itself, so any
  // file name will do.
  auto images = reinterpret_cast<HIMAGELIST>(
      SHGetFileInfoW(L"file.txt", FILE_ATTRIBUTE_NORMAL, &info, sizeof info,
                     SHGFI_SYSICONINDEX | SHGFI_SMALLICON | SHGFI_USEFILEATTRIBUTES));
  if (images) ListView_SetImageList(list, images, LVSIL_SMALL);
  for (int i = 0; i < 4; ++i) {
    LVCOLUMNW c{};
    c.mask = LVCF_TEXT | LVCF_FMT | LVCF_WIDTH | LVCF_SUBITEM;
    c.fmt = kColumns[i].format;
    c.cx = w.s(kColumns[i].width);
    c.pszText = const_cast<wchar_t*>(kColumns[i].header);
    c.iSubItem = i;
    ListView_InsertColumn(list, i, &c);
  }
  return list;
}

void set_sort_arrows(BrowseWindow& w) {
  if (!w.listing_controls) return;
  HWND header = ListView_GetHeader(w.listing_controls->list);
  for (int i = 0; i < 4; ++i) {
    HDITEMW h{};
    h.mask = HDI_FORMAT;
    // The format is read first and written back with only the arrow bits changed, so the column
    // keeps its alignment. dark_header_proc draws its triangle from these same bits.
    if (!Header_GetItem(header, i, &h)) continue;
    h.fmt &= ~(HDF_SORTUP | HDF_SORTDOWN);
    if (i == w.sort.column) h.fmt |= w.sort.ascending ? HDF_SORTUP : HDF_SORTDOWN;
    Header_SetItem(header, i, &h);
  }
}

// The return value goes back to the control; after is filled only by a right click and leaves the
// menu to the caller.
LRESULT list_notify(BrowseWindow& w, NMHDR* header, BrowseCommand& after) {
  switch (header->code) {
    case LVN_GETDISPINFOW: get_display_info(w, *reinterpret_cast<NMLVDISPINFOW*>(header)); return 0;
    case LVN_GETEMPTYMARKUP: {
      auto* m = reinterpret_cast<NMLVEMPTYMARKUP*>(header);
      m->dwFlags = EMF_CENTERED;
      std::wstring text = widen(empty_list_text(searching(w)));
      lstrcpynW(m->szMarkup, text.c_str(), L_MAX_URL_LENGTH);
      // TRUE tells the control to show the markup text; the copy above is cut to fit its fixed
      // buffer.
      return TRUE;
    }
    case NM_CUSTOMDRAW: return custom_draw(w, *reinterpret_cast<NMLVCUSTOMDRAW*>(header));
    case LVN_COLUMNCLICK: {
      int column = reinterpret_cast<NMLISTVIEW*>(header)->iSubItem;
      if (column < 0 || column > 3) return 0;
      // The new order must be stored before fill_list runs.
      w.sort = sort_after_click(w.sort, column);
      fill_list(w);
      return 0;
    }
    case LVN_ITEMACTIVATE: open_focused_row(w); return 0;
    case LVN_ITEMCHANGED:
    // A virtual list can report a range of rows changing state in one LVN_ODSTATECHANGED instead
    // of row by row, so both codes refresh the status.
    case LVN_ODSTATECHANGED: update_selection_status(w); return 0;
    case NM_RCLICK: right_click(w, *reinterpret_cast<NMITEMACTIVATE*>(header), after); return 0;
  }
  return 0;
}

}  // namespace quelva::gui
