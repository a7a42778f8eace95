// A module for the loader's tests to load in the map framework's place.
extern "C" int map_framework_stand_in() {
    return 1;
}
