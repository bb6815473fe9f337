// Carries the precompiled headers that every test suite reuses; nothing to compile of its own.
