// The sample product's skin pictures, drawn by the packer itself: flat
// shapes with soft vertical shading, written as PNG files (8-bit RGBA,
// zlib). No picture of the skin comes from outside the build.
//
// Kinds (the "picture" lines of Pack.txt):
//   gradient <width> <height> <top colour> <bottom colour>
//       a background: the top colour blending into the bottom one;
//   bar <width> <height> <frame colour> <fill colour>
//       one picture of the progress bar: a frame with round ends around
//       its fill, which runs between margins of 13 points (the progress
//       sheet's) and 3 points inside the top and bottom edges; the full
//       bar and the empty bar differ only in the fill's colour;
//   button <width> <height> <face colour> <edge colour>
//       a button face with rounded corners, lighter at the top, and a
//       one-point edge.
// Colours are "#rrggbb".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The PNG file of a picture of that kind; false (and why) for a kind,
// size or colour it does not know. Sizes are 1 to 4096 points a side.
bool DrawSkinPicture(const std::vector<std::string>& fields, std::vector<uint8_t>* png, std::string* why);
