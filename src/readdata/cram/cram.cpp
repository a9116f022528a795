// Anchor object of the CRAM glue library.
