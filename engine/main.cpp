// Process entry: hands over to the program entry of the tunnel engine.
int corvane_main(int argc, char *argv[]);

int main(int argc, char *argv[])
{
    return corvane_main(argc, argv);
}
