// The pixels a window shows on the display, and what an icon looks like drawn the way a
// control draws it, for the tests that check a picture rather than a property.
#pragma once

#include <windows.h>

#include <vector>

#include "support/basic_types.h"

// A w x h bitmap selected out of its memory context, as 0x00RRGGBB pixels, top row first.
inline std::vector<u32> BitmapPixels(HDC mem, HBITMAP bmp, int w, int h) {
  std::vector<u32> pixels(static_cast<size_t>(w) * h);
  BITMAPINFO bi = {};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = -h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  GetDIBits(mem, bmp, 0, h, pixels.data(), &bi, DIB_RGB_COLORS);
  for (u32& p : pixels) p &= 0xFFFFFF;
  return pixels;
}

// The pixels of a rectangle of a device context (the screen's: GetDC(NULL)).
inline std::vector<u32> CapturePixels(HDC source, int x, int y, int w, int h) {
  HDC mem = CreateCompatibleDC(source);
  HBITMAP bmp = CreateCompatibleBitmap(source, w, h);
  HGDIOBJ old = SelectObject(mem, bmp);
  BitBlt(mem, 0, 0, w, h, source, x, y, SRCCOPY);
  SelectObject(mem, old);
  std::vector<u32> pixels = BitmapPixels(mem, bmp, w, h);
  DeleteObject(bmp);
  DeleteDC(mem);
  return pixels;
}

inline std::vector<u32> CaptureScreen(const RECT& r) {
  HDC screen = GetDC(NULL);
  std::vector<u32> pixels =
      CapturePixels(screen, r.left, r.top, r.right - r.left, r.bottom - r.top);
  ReleaseDC(NULL, screen);
  return pixels;
}

// The icon drawn w x h over a background colour (0x00RRGGBB), as a static control draws it;
// the background alone when there is no icon.
inline std::vector<u32> RenderIcon(HICON icon, int w, int h, u32 background) {
  HDC screen = GetDC(NULL);
  HDC mem = CreateCompatibleDC(screen);
  HBITMAP bmp = CreateCompatibleBitmap(screen, w, h);
  HGDIOBJ old = SelectObject(mem, bmp);
  // DIB pixels are 0x00RRGGBB, COLORREF is 0x00BBGGRR.
  HBRUSH brush = CreateSolidBrush(RGB((background >> 16) & 0xFF, (background >> 8) & 0xFF,
                                      background & 0xFF));
  RECT all = {0, 0, w, h};
  FillRect(mem, &all, brush);
  DeleteObject(brush);
  if (icon != NULL) DrawIconEx(mem, 0, 0, icon, w, h, 0, NULL, DI_NORMAL);
  SelectObject(mem, old);
  std::vector<u32> pixels = BitmapPixels(mem, bmp, w, h);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(NULL, screen);
  return pixels;
}

inline size_t CountDifferent(const std::vector<u32>& a, const std::vector<u32>& b) {
  size_t n = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) n += a[i] != b[i];
  return n;
}
