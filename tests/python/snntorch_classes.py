"""snnTorch's tutorial networks written as classes, as the tutorials write them: layers as
attributes, a forward with its own time loop over x[step], the output spikes and membranes
stacked time-major."""

import snntorch as snn
import torch

nn = torch.nn


class Tutorial5(nn.Module):
    """snnTorch's tutorial 5: layers as attributes, a time loop over x[step], the output
    spikes and membranes stacked time-major."""

    def __init__(self, gain=2.0):
        super().__init__()
        self.fc1 = nn.Linear(20, 48)
        self.lif1 = snn.Leaky(beta=0.95)
        self.fc2 = nn.Linear(48, 10)
        self.lif2 = snn.Leaky(beta=0.95)
        with torch.no_grad():
            for fc in (self.fc1, self.fc2):
                fc.weight.mul_(gain)
                fc.bias.mul_(gain)

    def forward(self, x):
        mem1 = self.lif1.init_leaky()
        mem2 = self.lif2.init_leaky()
        spk2_rec, mem2_rec = [], []
        for step in range(x.shape[0]):
            cur1 = self.fc1(x[step])
            spk1, mem1 = self.lif1(cur1, mem1)
            cur2 = self.fc2(spk1)
            spk2, mem2 = self.lif2(cur2, mem2)
            spk2_rec.append(spk2)
            mem2_rec.append(mem2)
        return torch.stack(spk2_rec, dim=0), torch.stack(mem2_rec, dim=0)

    def sequential(self):
        return nn.Sequential(self.fc1, self.lif1, self.fc2, self.lif2)


class CSNN(nn.Module):
    """snnTorch's tutorial-6 CSNN with its pooling and flattening as modules."""

    def __init__(self):
        super().__init__()
        self.conv1, self.pool1 = nn.Conv2d(1, 12, 5), nn.MaxPool2d(2)
        self.lif1 = snn.Leaky(beta=0.5)
        self.conv2, self.pool2 = nn.Conv2d(12, 64, 5), nn.MaxPool2d(2)
        self.lif2 = snn.Leaky(beta=0.5)
        self.flatten, self.fc1 = nn.Flatten(), nn.Linear(64 * 4 * 4, 10)
        self.lif3 = snn.Leaky(beta=0.5)
        with torch.no_grad():
            self.conv1.weight.mul_(1.5)
            self.conv2.weight.mul_(2.5)
            self.fc1.weight.mul_(3.0)

    def forward(self, x):
        mem1, mem2, mem3 = (lif.init_leaky() for lif in (self.lif1, self.lif2, self.lif3))
        spk_rec, mem_rec = [], []
        for step in range(x.size(0)):
            spk1, mem1 = self.lif1(self.pool1(self.conv1(x[step])), mem1)
            spk2, mem2 = self.lif2(self.pool2(self.conv2(spk1)), mem2)
            spk3, mem3 = self.lif3(self.fc1(self.flatten(spk2)), mem3)
            spk_rec.append(spk3)
            mem_rec.append(mem3)
        return torch.stack(spk_rec), torch.stack(mem_rec)

    def sequential(self):
        return nn.Sequential(self.conv1, self.pool1, self.lif1, self.conv2, self.pool2, self.lif2,
                             self.flatten, self.fc1, self.lif3)
