/*
 * Computes the capsule's position from monitor geometry alone, in physical pixels. One function
 * picks the monitor, the next finds the usual place at the bottom centre, and the last tries that
 * place and five alternatives against the rectangles to keep clear. A panel is not asked for
 * directly: it is inferred from the difference between the monitor's rectangle and its work area.
 */
#include "overlay/overlay_placement.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace velquin {

std::optional<shell::Monitor> choose_overlay_monitor(
    const Result<std::vector<shell::Monitor>>& monitors,
    const Result<shell::PhysicalPosition>& cursor, const Result<shell::Monitor>& primary) {
  if (monitors && cursor) {
    const double cx = cursor->x;
    const double cy = cursor->y;
    for (const shell::Monitor& monitor : *monitors) {
      const double x = monitor.position.x;
      const double y = monitor.position.y;
      // The right and bottom edges are exclusive: with monitors at x 0 and 1920, each 1920 wide, a
      // cursor at x 1920 belongs to the second.
      if (x <= cx && cx < x + monitor.size.width && y <= cy && cy < y + monitor.size.height) {
        return monitor;
      }
    }
  }
  if (primary) return *primary;
  if (monitors && !monitors->empty()) return monitors->front();
  return std::nullopt;
}

namespace {

using i32 = std::int32_t;

shell::PhysicalSize window_size_or_fallback(const shell::Monitor& monitor,
                                            std::optional<shell::PhysicalSize> window_size) {
  if (window_size) return *window_size;
  return {static_cast<std::uint32_t>(440 * monitor.scale_factor),
          static_cast<std::uint32_t>(80 * monitor.scale_factor)};
}

i32 margin(const shell::Monitor& monitor) {
  return static_cast<i32>(std::lround(16 * monitor.scale_factor));
}

bool overlaps(const shell::PhysicalRect& a, const shell::PhysicalRect& b) {
  // Widened to 64 bits so that position plus size cannot overflow. Rectangles that only share an
  // edge do not overlap.
  const std::int64_t ax = a.position.x, ay = a.position.y, bx = b.position.x, by = b.position.y;
  return ax < bx + b.size.width && bx < ax + a.size.width && ay < by + b.size.height &&
         by < ay + a.size.height;
}

}  // namespace

shell::PhysicalPosition overlay_position(const shell::Monitor& monitor,
                                         std::optional<shell::PhysicalSize> window_size) {
  const shell::PhysicalSize size = window_size_or_fallback(monitor, window_size);
  const auto w = static_cast<i32>(size.width);
  const auto h = static_cast<i32>(size.height);
  const i32 m = margin(monitor);

  const i32 mon_x = monitor.position.x;
  const i32 mon_y = monitor.position.y;
  const auto mon_w = static_cast<i32>(monitor.size.width);
  const auto mon_h = static_cast<i32>(monitor.size.height);
  const i32 work_x = monitor.work_position.x;
  const i32 work_y = monitor.work_position.y;
  const auto work_w = static_cast<i32>(monitor.work_size.width);
  const auto work_h = static_cast<i32>(monitor.work_size.height);

  const i32 left = work_x - mon_x;
  const i32 right = (mon_x + mon_w) - (work_x + work_w);
  const i32 bottom = (mon_y + mon_h) - (work_y + work_h);

  i32 y = 0;
  if (right <= 7 && left <= 7 && bottom < 8) {
    y = work_y + work_h - h - m;
  } else {
    // The panel sits on the side with the widest gap of at least 8 pixels;
    // on a tie the earlier side (bottom, left, right) keeps it.
    enum class Side { none, bottom, left, right } side = Side::none;
    i32 gap = 0;
    const std::pair<Side, i32> candidates[] = {
        {Side::bottom, std::max(bottom, 0)}, {Side::left, std::max(left, 0)},
        {Side::right, std::max(right, 0)}};
    for (const auto& [candidate, width] : candidates) {
      // A left inset of 70 beats a bottom one of 0; on a 1080-high monitor at y 0 and scale 1, an
      // 80-high window then gets y = 1080 - 16 - 80 - 70 = 914.
      if (width >= 8 && (side == Side::none || width > gap)) {
        side = candidate;
        gap = width;
      }
    }
    if (side == Side::bottom) {
      y = work_y + work_h - h - m;
    } else {
      // Lifted above the screen's bottom edge by the panel's thickness.
      y = mon_y + mon_h - std::max(m, 1) - h - gap;
    }
  }

  // Centred on the monitor, not on the work area, so a side panel does not shift it.
  const i32 x = mon_x + (mon_w - w) / 2;
  if (y < work_y) y = work_y;
  // This limit is never less than work_y, so a window taller than the monitor keeps its top at the
  // work area's top instead of being pushed above it.
  const i32 highest = std::max(work_y, mon_y + mon_h - h);
  if (y > highest) y = highest;
  return {x, y};
}

shell::PhysicalPosition overlay_position_clear_of(const shell::Monitor& monitor,
                                                  std::optional<shell::PhysicalSize> window_size,
                                                  std::optional<shell::PhysicalRect> body,
                                                  const std::vector<shell::PhysicalRect>& keep_clear) {
  const shell::PhysicalPosition usual = overlay_position(monitor, window_size);
  const shell::PhysicalRect drawn =
      body.value_or(shell::PhysicalRect{{0, 0}, window_size_or_fallback(monitor, window_size)});
  const i32 m = margin(monitor);
  const i32 work_x = monitor.work_position.x;
  const i32 work_y = monitor.work_position.y;
  const auto work_w = static_cast<i32>(monitor.work_size.width);
  const auto body_w = static_cast<i32>(drawn.size.width);

  // These are window coordinates that put the body, not the window, at the margin. With a work
  // area from 0 to 1920, a margin of 16 and a body at 20 that is 400 wide, right is 1484 and left
  // is -4: the window hangs over the edge while its body starts at 16.
  const i32 right = work_x + work_w - m - (drawn.position.x + body_w);
  const i32 left = work_x + m - drawn.position.x;
  const i32 top = work_y + m - drawn.position.y;
  const shell::PhysicalPosition places[] = {usual,           {right, usual.y}, {left, usual.y},
                                            {usual.x, top}, {right, top},     {left, top}};
  for (const shell::PhysicalPosition& place : places) {
    const shell::PhysicalRect at{{place.x + drawn.position.x, place.y + drawn.position.y},
                                 drawn.size};
    // With nothing to keep clear, the first place, the usual one, is returned at once.
    if (std::none_of(keep_clear.begin(), keep_clear.end(),
                     [&](const shell::PhysicalRect& window) { return overlaps(at, window); })) {
      return place;
    }
  }
  return {usual.x, top};
}

}  // namespace velquin
