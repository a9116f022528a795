// Anchor object of the alignment and variant file library.
