// The shared error enumeration's texts are added with the settings loader.
