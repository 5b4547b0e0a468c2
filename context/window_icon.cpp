// The default window icon, drawn here rather than shipped as a file: a teal ring with a blade across its
// lower right, on the page background.

#include <algorithm>
#include <cmath>
#include <numeric>

#include "quor/context/app_context.hpp"

namespace quor::context {

namespace {

constexpr int kSize = kWindowIconSize;
// The mark covers exactly this many pixels; the rest (837 of 1024) is background.
constexpr int kMarkPixels = 187;

double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
  double dx = bx - ax, dy = by - ay;
  double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// Signed distance to the mark: negative inside. Ring around (15, 14.5), blade from its rim outwards.
double ring_distance(double x, double y) { return std::abs(std::hypot(x - 15.0, y - 14.5) - 8.6) - 1.9; }
double blade_distance(double x, double y) { return segment_distance(x, y, 18.5, 18.5, 26.5, 26.5) - 1.9; }

std::uint8_t mix(int a, int b, double t) { return static_cast<std::uint8_t>(std::lround(a + (b - a) * t)); }

}  // namespace

std::vector<std::uint8_t> default_window_icon() {
  std::vector<double> depth(kSize * kSize);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      double cx = x + 0.5, cy = y + 0.5;
      depth[y * kSize + x] = std::min(ring_distance(cx, cy), blade_distance(cx, cy));
    }
  }
  // The pixels deepest inside the shape form the mark, so its size is exact whatever the rounding.
  std::vector<int> order(kSize * kSize);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return depth[a] < depth[b]; });

  std::vector<std::uint8_t> rgba(kSize * kSize * 4);
  for (int i = 0; i < kSize * kSize; ++i) {
    rgba[i * 4 + 0] = 0x06;
    rgba[i * 4 + 1] = 0x07;
    rgba[i * 4 + 2] = 0x09;
    rgba[i * 4 + 3] = 0xff;
  }
  for (int k = 0; k < kMarkPixels; ++k) {
    int i = order[k];
    int x = i % kSize, y = i / kSize;
    double cx = x + 0.5, cy = y + 0.5;
    std::uint8_t* p = &rgba[i * 4];
    if (blade_distance(cx, cy) < ring_distance(cx, cy)) {
      // The blade in the light teal of the mark's highlight.
      p[0] = 0x8a, p[1] = 0xf5, p[2] = 0xea;
    } else {
      // The ring shades from deep teal at the top left to light teal at the bottom right.
      double t = std::clamp((cx + cy - 8.0) / 26.0, 0.0, 1.0);
      p[0] = mix(0x1c, 0x5e, t), p[1] = mix(0x9e, 0xe0, t), p[2] = mix(0x92, 0xd4, t);
    }
  }
  return rgba;
}

}  // namespace quor::context
