"""An independent model of the kernels' random stream: PCG32 (XSH-RR output)
with the default increment and the reference seeding, and Lemire's bounded
draw."""
MASK64 = (1 << 64) - 1
MULT = 6364136223846793005
INC = 1442695040888963407


class Pcg32:
    def __init__(self, seed):
        self.state = 0
        self.step()
        self.state = (self.state + seed) & MASK64
        self.step()

    def step(self):
        self.state = (self.state * MULT + INC) & MASK64

    def next(self):
        s = self.state
        self.step()
        x = (((s >> 18) ^ s) >> 27) & 0xFFFFFFFF
        r = s >> 59
        return ((x >> r) | (x << ((32 - r) & 31))) & 0xFFFFFFFF

    rand = next

    def randint(self, bound):
        """Uniform in [0, bound) by multiply-and-reject."""
        m = self.next() * bound
        if (m & 0xFFFFFFFF) < bound:
            t = ((1 << 32) - bound) % bound
            while (m & 0xFFFFFFFF) < t:
                m = self.next() * bound
        return m >> 32
