namespace zelvo { int init_sg() { return 0; } }
