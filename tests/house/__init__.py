"""The tests' own part of the house: CTest's list of the Python tests, and the checks of the house itself."""
