#pragma once

namespace brinova::kit {
class FluentWindow;
}

namespace brinova::kit_gallery {

// A window holding every gallery page (basics, inputs, cards, table, feedback),
// built with sample data; the caller owns it.
brinova::kit::FluentWindow* build_window();

}  // namespace brinova::kit_gallery
