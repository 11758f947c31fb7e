// The owner page script.
