// A fixed pool of records recycled between a free list and a used list.
//
// Init(n) creates n records, all free. A record is taken from the free list
// (TakeFree), appended to the used list (PutUsed), and later taken back out of
// the used list, oldest first (TakeUsed) or from anywhere (Unlink), and
// returned to the free list (PutFree). Records never move, so pointers to them
// stay valid until the next Init or Clear. No allocation happens after Init.
//
// Not thread-safe: the owner guards every call with its own lock.
#pragma once

#include <cstddef>
#include <memory>

namespace util {

template <class T>
class TRecycleListEx {
 public:
  TRecycleListEx() = default;
  TRecycleListEx(const TRecycleListEx&) = delete;
  TRecycleListEx& operator=(const TRecycleListEx&) = delete;

  // Drops every record and creates `num` fresh ones (value-initialised), all
  // on the free list. False when the memory cannot be had.
  bool Init(size_t num) {
    Clear();
    nodes_.reset(new (std::nothrow) Node[num]);
    if (!nodes_ && num) return false;
    num_ = num;
    for (size_t i = 0; i < num; i++) Append(&free_, &nodes_[i]);
    return true;
  }
  void Clear() {
    nodes_.reset();
    num_ = 0;
    free_ = used_ = List{};
  }

  size_t Num() const { return num_; }
  size_t FreeCount() const { return free_.count; }
  size_t UsedCount() const { return used_.count; }

  // A free record, or null when every record is in use. The record keeps the
  // contents it had when it was put back.
  T* TakeFree() { return Take(&free_); }
  void PutFree(T* rec) { Append(&free_, ToNode(rec)); }
  // Appends `rec` (taken from the free list) to the end of the used list.
  void PutUsed(T* rec) { Append(&used_, ToNode(rec)); }
  // Oldest used record (without removing it), or null.
  T* PeekUsed() const { return used_.head ? &used_.head->data : nullptr; }
  // Next used record after `rec` in list order, or null.
  T* NextUsed(T* rec) const {
    Node* n = ToNode(rec)->next;
    return n ? &n->data : nullptr;
  }
  // Removes and returns the oldest used record, or null.
  T* TakeUsed() { return Take(&used_); }
  // Removes `rec` from the used list wherever it is.
  void Unlink(T* rec) { Remove(&used_, ToNode(rec)); }

 private:
  struct Node {
    T data{};
    Node* next = nullptr;
    Node* prev = nullptr;
  };
  struct List {
    Node* head = nullptr;
    Node* tail = nullptr;
    size_t count = 0;
  };

  static Node* ToNode(T* rec) {
    // `data` is the first member of Node.
    return reinterpret_cast<Node*>(rec);
  }
  static void Append(List* l, Node* n) {
    n->next = nullptr;
    n->prev = l->tail;
    if (l->tail)
      l->tail->next = n;
    else
      l->head = n;
    l->tail = n;
    l->count++;
  }
  static void Remove(List* l, Node* n) {
    if (n->prev)
      n->prev->next = n->next;
    else
      l->head = n->next;
    if (n->next)
      n->next->prev = n->prev;
    else
      l->tail = n->prev;
    n->next = n->prev = nullptr;
    l->count--;
  }
  static T* Take(List* l) {
    Node* n = l->head;
    if (!n) return nullptr;
    Remove(l, n);
    return &n->data;
  }

  std::unique_ptr<Node[]> nodes_;
  size_t num_ = 0;
  List free_;
  List used_;
};

}  // namespace util
