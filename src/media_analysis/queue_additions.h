// Queue operations on a vector: take from the front, put at either end.
#pragma once

#include <optional>
#include <vector>

namespace svx::media_analysis::QueueAdditions {

template <class T>
std::optional<T> popFront(std::vector<T>& queue) {
    if (queue.empty())
        return std::nullopt;
    T first = std::move(queue.front());
    queue.erase(queue.begin());
    return first;
}

template <class T>
void pushFront(std::vector<T>& queue, T value) {
    queue.insert(queue.begin(), std::move(value));
}

template <class T>
void pushBack(std::vector<T>& queue, T value) {
    queue.push_back(std::move(value));
}

}  // namespace svx::media_analysis::QueueAdditions
