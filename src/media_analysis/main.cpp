// zentarad: the media analysis daemon.
#include "media_analysis/zentara_wiring.h"

int main(int argc, char** argv) {
    return svx::media_analysis::PxqZentaraMain(argc, argv);
}
