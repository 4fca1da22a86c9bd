# The pointing chain (CoordPointing) as a static library of its own, with its tests.
