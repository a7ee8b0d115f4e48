// The work of a run's trees as pieces of consecutive groups, handed out
// in order to the threads (prepared.h) and shared through the pool of
// their baselines (tree_pool.h).
#ifndef QUORVANE_TREE_PIECES_H
#define QUORVANE_TREE_PIECES_H

#include <algorithm>

namespace quorvane {

// Groups firstGroup ... endGroup - 1 of a tree.
struct TreePiece {
  int tree = 0, firstGroup = 0, endGroup = 0;
};

// The work of trees first ... last - 1 on `threads` threads as pieces
// handed out in order: every tree cut into `parts` pieces of consecutive
// groups, which follow one another so that the threads work on the same
// few trees, and the trees of the last round that leaves threads without a
// piece (count modulo threads / parts of them) each cut into as many
// pieces as keep every thread busy, so that the threads share the last
// trees rather than wait for them one by one. A piece gives its groups'
// rises as the whole tree does.
class TreePieces {
 public:
  TreePieces(int first, int last, int threads, int nGroups, int parts)
      : first_(first), last_(last), nGroups_(nGroups), tailFirst_(last) {
    const int count = last - first;
    if (threads <= 1 || nGroups <= 1 || count <= 0) return;
    parts_ = tailParts_ = std::max(1, std::min(parts, nGroups));
    const int lastRound = count % std::max(1, threads / parts_);
    if (lastRound == 0) return;
    const int tailParts = std::min(nGroups, threads / lastRound);
    if (tailParts <= parts_) return;
    tailParts_ = tailParts;
    tailFirst_ = last - lastRound;
  }
  int first() const { return first_; }
  int last() const { return last_; }
  int count() const { return (tailFirst_ - first_) * parts_ + (last_ - tailFirst_) * tailParts_; }
  // How many pieces tree t is cut into.
  int piecesOfTree(int t) const { return t < tailFirst_ ? parts_ : tailParts_; }
  TreePiece piece(int i) const {
    const int body = (tailFirst_ - first_) * parts_;
    if (i < body) return pieceOf(first_ + i / parts_, i % parts_, parts_);
    const int j = i - body;
    return pieceOf(tailFirst_ + j / tailParts_, j % tailParts_, tailParts_);
  }

 private:
  TreePiece pieceOf(int tree, int part, int parts) const {
    return TreePiece{tree, part * nGroups_ / parts, (part + 1) * nGroups_ / parts};
  }

  int first_, last_, nGroups_;
  int tailFirst_;
  int parts_ = 1, tailParts_ = 1;
};

}  // namespace quorvane

#endif
