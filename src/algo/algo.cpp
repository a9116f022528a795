// Anchor object of the algo library (areas add their own sources beside it).
